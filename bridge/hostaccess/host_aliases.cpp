#include "hostaccess/host_aliases.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdlib>

#include "common/whole_file.hpp"
#include "exchange/blocking_call.hpp"
#include "hostaccess/tunnel_parse.hpp"

namespace zembu::bridge {

namespace {

std::vector<SshConfigAlias> readAliases() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    // Non-blocking, so a FIFO put where the file belongs cannot hang the worker.
    FileBytes read = readWholeFile(std::string(home) + "/.ssh/config", {.nonBlocking = true});
    if (read.error != 0) return {};
    return parseSshConfigAliases(read.bytes);
}

boost::json::object toJson(const SshConfigAlias& a) {
    boost::json::object o{{"name", a.name}};
    if (a.hostName) o["hostName"] = *a.hostName;
    if (a.user) o["user"] = *a.user;
    if (a.port) o["port"] = *a.port;
    return o;
}

}  // namespace

asio::awaitable<void> handleHostAliases(Exchange& ex) {
    if (!co_await requireMethod(ex, http::verb::get)) co_return;
    // A home folder on a network file system may keep the read waiting.
    std::vector<SshConfigAlias> aliases = co_await runBlocking(readAliases);
    boost::json::array list;
    for (const auto& a : aliases) list.push_back(toJson(a));
    co_await writeJson(ex, http::status::ok, boost::json::object{{"aliases", std::move(list)}});
}

}  // namespace zembu::bridge
