#include "shell/app/core/key_value_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/unique_fd.hpp"

namespace zembu::shell {

namespace {

std::mutex registryMutex;
// Kept for the life of the process, as the files' owner would keep them.
std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> registry;

// The file's bytes, nullopt when it does not exist, or the errno.
std::variant<std::optional<std::string>, int> readWhole(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return errno;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace

void KeyValueStore::Entries::set(std::string_view key, std::string_view value) {
    store_.entries_[key] = boost::json::string(value);
}

void KeyValueStore::Entries::erase(std::string_view key) { store_.entries_.stable_erase(key); }

std::optional<std::string> KeyValueStore::Entries::save() {
    const std::string name = store_.file_.filename().string();
    std::error_code ec;
    std::filesystem::create_directories(store_.file_.parent_path(), ec);
    if (ec) return "Could not save " + name + ": " + ec.message();
    const int err = writeFileAtomically(store_.file_.string(), boost::json::serialize(store_.entries_), 0600);
    if (err != 0) return "Could not save " + name + ": " + std::strerror(err);
    return std::nullopt;
}

std::variant<std::shared_ptr<KeyValueStore>, std::string> KeyValueStore::open(const std::filesystem::path& file) {
    std::lock_guard lock(registryMutex);
    if (auto found = registry.find(file); found != registry.end()) return found->second;

    const std::string failure = "Could not read " + file.filename().string() + ": ";
    auto read = readWhole(file);
    if (const int* err = std::get_if<int>(&read)) return failure + std::strerror(*err);
    boost::json::object entries;
    if (const auto& text = std::get<std::optional<std::string>>(read); text && !text->empty()) {
        boost::system::error_code ec;
        boost::json::value parsed = boost::json::parse(*text, ec);
        if (ec) return failure + ec.message();
        if (!parsed.is_object()) return failure + "not a JSON object";
        entries = std::move(parsed.as_object());
    }
    auto store = std::make_shared<KeyValueStore>(file, std::move(entries));
    registry.emplace(file, store);
    return store;
}

}  // namespace zembu::shell
