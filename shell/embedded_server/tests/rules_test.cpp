/*
 * Checks the server's building blocks without opening a socket: request parsing, static file
 * lookup, the rules for forwarding, and the release feed's cache and addresses. Most tests walk a
 * table of inputs with their expected results, and SCOPED_TRACE names the row in a failure
 * message. The rows serve as the exact specification, so a change in behaviour shows up as a
 * changed row. The file tree tests share one small constant tree, which they also identify by
 * address.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "shell/embedded_server/file_tree.hpp"
#include "shell/embedded_server/forward_rules.hpp"
#include "shell/embedded_server/http_head.hpp"
#include "shell/embedded_server/http_response.hpp"
#include "shell/embedded_server/release_feed.hpp"
#include "shell/embedded_server/static_files.hpp"

namespace zembu::shell {
namespace {

TEST(HttpHead, FindsTheFirstBlankLine) {
    struct Row {
        std::string buf;
        // How many bytes earlier calls have already searched. The search steps back 3 bytes from
        // here, as the 4-byte terminator may have begun in the earlier part.
        std::size_t scanned;
        // The offset just past the blank line. "GET / HTTP/1.1" is 14 bytes and the terminator 4,
        // which gives 18; npos means that more input is needed. Bare line feeds do not count as a
        // blank line.
        std::size_t want;
    } rows[] = {
        {"GET / HTTP/1.1\r\n\r\n", 0, 18},
        {"GET / HTTP/1.1\r\n\r\nbody\r\n\r\n", 0, 18},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 0, std::string::npos},
        {"\r\n\r", 0, std::string::npos},
        // The terminator straddles the previous read: found from 3 bytes back.
        {"GET / HTTP/1.1\r\n\r\n", 15, 18},
        {"GET / HTTP/1.1\r\n\r\n", 17, 18},
        {"GET / HTTP/1.1\n\n", 0, std::string::npos},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.buf);
        EXPECT_EQ(http::findHeadEnd(r.buf, r.scanned), r.want);
    }
}

TEST(HttpHead, RequestLineAndPath) {
    struct Row {
        std::string head, method, target, path;
    } rows[] = {
        {"GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a/b?x=1", "/a/b"},
        {"HEAD / HTTP/1.1\r\n\r\n", "HEAD", "/", "/"},
        {"GET http://127.0.0.1:5000/favicon.svg HTTP/1.1\r\n\r\n", "GET", "http://127.0.0.1:5000/favicon.svg",
         "/favicon.svg"},
        {"GET http://127.0.0.1:5000 HTTP/1.1\r\n\r\n", "GET", "http://127.0.0.1:5000", "/"},
        {"GET http://h/v1/x?q=1 HTTP/1.1\r\n\r\n", "GET", "http://h/v1/x?q=1", "/v1/x"},
        {"GET favicon.svg?x HTTP/1.1\r\n\r\n", "GET", "favicon.svg?x", "favicon.svg"},
        {"GET  \t /spaced   HTTP/1.1\r\n\r\n", "GET", "/spaced", "/spaced"},
        {"GET\r\n\r\n", "GET", "", ""},
        {"\r\n\r\n", "", "", ""},
        {"GET /favicon%2Esvg HTTP/1.1\r\n\r\n", "GET", "/favicon%2Esvg", "/favicon%2Esvg"},
        {"GET http://h/favicon%2Esvg HTTP/1.1\r\n\r\n", "GET", "http://h/favicon%2Esvg", "/favicon%2Esvg"},
        {"GET http://h/a/%2E%2e/b/./c HTTP/1.1\r\n\r\n", "GET", "http://h/a/%2E%2e/b/./c", "/b/c"},
        {"GET http://h/a/.. HTTP/1.1\r\n\r\n", "GET", "http://h/a/..", "/"},
        // Not a URL (junk after the port): taken as the raw target.
        {"GET http://127.0.0.1:GET HTTP/1.1\r\n\r\n", "GET", "http://127.0.0.1:GET", "http://127.0.0.1:GET"},
        {"GET http://h:80x/a?q HTTP/1.1\r\n\r\n", "GET", "http://h:80x/a?q", "http://h:80x/a"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.head);
        auto line = http::parseRequestLine(r.head);
        EXPECT_EQ(line.method, r.method);
        EXPECT_EQ(line.target, r.target);
        // Works on the target just parsed, so both steps are checked together as they are used on
        // a request.
        EXPECT_EQ(http::requestPath(line.target), r.path);
    }
}

TEST(HttpHead, RemovesDotSegments) {
    struct Row {
        // "%2e" counts as a dot only when the whole segment is "." or "..": "/a/%2E/b" becomes
        // "/a/b", but "/%70ty" stays encoded. Going above the root stays at the root, and an empty
        // or relative path comes back unchanged. A final "." leaves a trailing slash, so "/a/."
        // gives "/a/".
        std::string in, out;
    } rows[] = {
        {"/", "/"},           {"/a/b", "/a/b"},     {"/a/./b", "/a/b"},      {"/a/../b", "/b"},
        {"/../../x", "/x"},   {"/a/..", "/"},       {"/a/.", "/a/"},         {"/a/", "/a/"},
        {"//x", "//x"},       {"/a/%2E/b", "/a/b"}, {"/a/.%2e/b", "/b"},     {"/%70ty", "/%70ty"},
        {"/..a/b", "/..a/b"}, {"", ""},             {"rel/../x", "rel/../x"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(http::removeDotSegments(r.in), r.out);
    }
}

TEST(HttpResponse, HeadIsExact) {
    // Compared as one string because clients see exactly these bytes, header order included.
    EXPECT_EQ(http::responseHead(200, "text/html; charset=utf-8", 12),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 12\r\n"
              "Cache-Control: no-cache\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n");
    struct Row {
        int status;
        // Statuses without a phrase of their own, such as 403 and 500 here, get "Error". That is
        // why refusals begin with "403 Error".
        std::string reason;
    } rows[] = {{200, "OK"}, {204, "No Content"}, {404, "Not Found"}, {405, "Method Not Allowed"},
                {431, "Request Header Fields Too Large"}, {502, "Bad Gateway"}, {403, "Error"}, {500, "Error"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        EXPECT_EQ(http::reasonPhrase(r.status), r.reason);
    }
}

TEST(FileTree, ContentTypes) {
    struct Row {
        // The last extension decides, so "a.js.map" is JSON and not JavaScript. Matching is
        // case-sensitive, and an unknown, empty or missing extension falls back to
        // application/octet-stream.
        std::string name, type;
    } rows[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"assets/app-1a2b.js", "text/javascript; charset=utf-8"},
        {"x.mjs", "text/javascript; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.json", "application/json; charset=utf-8"},
        {"a.js.map", "application/json; charset=utf-8"},
        {"favicon.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.webp", "image/webp"},
        {"a.ico", "image/x-icon"},
        {"fonts/a.woff", "font/woff"},
        {"fonts/a.woff2", "font/woff2"},
        {"a.wasm", "application/wasm"},
        {"sounds/ding.mp3", "audio/mpeg"},
        {"sounds/ATTRIBUTION.md", "application/octet-stream"},
        {"INDEX.HTML", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(contentTypeFor(r.name), r.type);
    }
}

// Kept as named arrays so that a test can later compare the address of a served body with the
// original.
constexpr char indexHtml[] = "<html>index</html>";
constexpr char appJs[] = "console.log(1)";
// Tests refer to these entries by position: 0 to 3 in the lookup table, and the first three as a
// tree without index.html. Inserting or reordering entries means updating those uses. The sizes
// subtract 1 to leave out the terminating zero of the literals.
constexpr FileTreeEntry treeEntries[] = {
    {"assets", true, {}},
    {"assets/app.js", false, {appJs, sizeof appJs - 1}},
    {"assets/sub", true, {}},
    {"index.html", false, {indexHtml, sizeof indexHtml - 1}},
    {"notes", false, {"n", 1}},
};
const FileTree sampleTree{treeEntries};

TEST(FileTree, LooksUpByComponents) {
    struct Row {
        std::string path;
        // The very entry is expected, not an equal one, so the lookup must return a pointer into
        // treeEntries.
        const FileTreeEntry* want;
    } rows[] = {
        {"assets/app.js", &treeEntries[1]}, {"assets", &treeEntries[0]},       {"assets/", &treeEntries[0]},
        {"assets//app.js", &treeEntries[1]}, {"assets/sub", &treeEntries[2]},  {"assets/app", nullptr},
        {"assets/app.jsx", nullptr},     {"Assets/app.js", nullptr},     {"index.html", &treeEntries[3]},
        {"", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        // Empty components are skipped, so "assets/" and "assets//app.js" are found. Names must
        // match in full and in case, and an empty path finds nothing.
        EXPECT_EQ(sampleTree.find(r.path), r.want);
    }
}

TEST(StaticFiles, ChoosesTheAnswer) {
    // A file that exists is served. A directory or an unknown path without a dot gets index.html,
    // so that the page can handle its own routes. An unknown path with a dot in any segment gets
    // 404, which is why "/v1.2/route" is not found.
    struct Row {
        // Paths are taken as they stand. "/favicon%2Esvg" is not decoded, so it has no dot and
        // gets the index, and a path with a ".." segment is refused even if it would lead to a
        // real file.
        std::string path;
        int status;
        std::string type, body;
    } rows[] = {
        {"/", 200, "text/html; charset=utf-8", indexHtml},
        {"/index.html", 200, "text/html; charset=utf-8", indexHtml},
        {"//assets/app.js", 200, "text/javascript; charset=utf-8", appJs},
        {"/session/main", 200, "text/html; charset=utf-8", indexHtml},
        {"/assets", 200, "text/html; charset=utf-8", indexHtml},
        {"/assets/sub", 200, "text/html; charset=utf-8", indexHtml},
        {"/notes", 200, "application/octet-stream", "n"},
        {"/assets/missing.js", 404, "text/plain; charset=utf-8", "not found"},
        {"/v1.2/route", 404, "text/plain; charset=utf-8", "not found"},
        {"/../secret", 404, "text/plain; charset=utf-8", "not found"},
        {"/assets/../index.html", 404, "text/plain; charset=utf-8", "not found"},
        {"/assets/..", 404, "text/plain; charset=utf-8", "not found"},
        {"/..", 404, "text/plain; charset=utf-8", "not found"},
        {"/favicon%2Esvg", 200, "text/html; charset=utf-8", indexHtml},
        {"/..foo/x", 404, "text/plain; charset=utf-8", "not found"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        FileAnswer a = serveFile(sampleTree, r.path);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.contentType, r.type);
        EXPECT_EQ(a.body, r.body);
    }
    // The body is the tree's own memory, not a copy.
    EXPECT_EQ(serveFile(sampleTree, "/assets/app.js").body.data(), appJs);

    // The first three entries leave out index.html, so both the root and the fallback for page
    // routes have nothing to serve.
    const FileTree noIndex{std::span(treeEntries, 3)};
    EXPECT_EQ(serveFile(noIndex, "/").status, 404);
    EXPECT_EQ(serveFile(noIndex, "/session/main").status, 404);
}

TEST(ForwardRules, FormDecoding) {
    struct Row {
        // A malformed escape is kept as text instead of failing. Decoding is a single pass: "%2B"
        // becomes "+", and that plus is not turned into a space afterwards.
        std::string in, out;
    } rows[] = {{"a+b", "a b"}, {"%41%62", "Ab"}, {"%zz", "%zz"}, {"%4", "%4"}, {"100%", "100%"}, {"%2B", "+"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(forwarding::formDecode(r.in), r.out);
    }
}

TEST(ForwardRules, LocalUrlParts) {
    // The expected values follow URL parser habits: backslashes become slashes, tabs and line
    // breaks are dropped, trailing blanks and control characters are cut, and dot segments are
    // resolved. Thus "/a\tb\n?q\r=1" gives path "/ab" and query "q=1".
    struct Row {
        std::string target;
        bool ok;
        // The query starts after the first "?", so "/a?b?c" has the query "b?c". A fragment is cut
        // off before that split, so a "?" behind "#" starts no query. Malformed percent signs and
        // brackets stay as they are.
        std::string path, query;
    } rows[] = {
        {"/gateway/v1/pty?host=devbox&cols=80", true, "/gateway/v1/pty", "host=devbox&cols=80"},
        {"/gateway/v1/pty?host=x|y", true, "/gateway/v1/pty", "host=x|y"},
        {"/a[b]{c}|d^e`f?q=[1]{2}^`", true, "/a[b]{c}|d^e`f", "q=[1]{2}^`"},
        {"/100%/%zz?q=%zz%", true, "/100%/%zz", "q=%zz%"},
        {"/a?b?c", true, "/a", "b?c"},
        {"/a#f?host=x", true, "/a", ""},
        {"/a?host=x#f", true, "/a", "host=x"},
        {"/x/../y/./z?q", true, "/y/z", "q"},
        {"/x/%2E%2e/y", true, "/y", ""},
        {"/gateway\\hosts\\devbox", true, "/gateway/hosts/devbox", ""},
        {"/a\tb\n?q\r=1", true, "/ab", "q=1"},
        {"/a?q=1 \x01", true, "/a", "q=1"},
        {"//x/y", true, "//x/y", ""},
        {"/", true, "/", ""},
        {"http://127.0.0.1:24544/gateway/hosts/devbox", true, "//127.0.0.1:24544/gateway/hosts/devbox", ""},
        {"@evil|x/", false, "", ""},
        {"hhost:4p123/gateway/hosts/x", false, "", ""},
        {":24544x/gateway/hosts/x", false, "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.target);
        auto parts = forwarding::localUrlParts(r.target);
        // Has to be an ASSERT, because the lines below dereference parts. Rows that expect no
        // result leave path and query empty, and these are not compared.
        ASSERT_EQ(parts.has_value(), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(parts->path, r.path);
        EXPECT_EQ(parts->query, r.query);
    }
}

TEST(ForwardRules, BridgeCapable) {
    struct Row {
        // Anything below "/gateway/hosts/" qualifies, while the routes below "/gateway/v1/hosts/"
        // and the prompts route must match in full, so an extra letter or a trailing slash rules
        // them out. The comparison comes after dot segments and backslashes are resolved:
        // "/gateway/x/../hosts/devbox" counts as "/gateway/hosts/devbox".
        std::string target;
        // The pty route also needs a host parameter with a non-empty value. Names and values are
        // form-decoded first: "ho%73t" is "host", and "+" is a space, which is not empty. A value
        // that begins with "#" is empty, since the fragment is gone by then.
        bool capable;
    } rows[] = {
        {"/gateway/hosts/devbox/v1/version", true},
        {"/gateway/hosts/", true},
        {"/gateway/v1/hosts/forward", true},
        {"/gateway/v1/hosts/forwards?x=1", true},
        {"/gateway/v1/hosts/unforward", true},
        {"/gateway/v1/hosts/forwardsx", false},
        {"/gateway/v1/hosts/aliases", true},
        {"/gateway/v1/hosts/aliases?x=1", true},
        {"/gateway/v1/hosts/aliases/", false},
        {"/gateway/v1/hosts/x/../aliases", true},
        {"/v1/hosts/aliases", false},
        {"/gateway/v1/hosts/reach?host=devbox", true},
        {"/gateway/v1/hosts/reach", true},
        {"/gateway/v1/hosts/reachx?host=devbox", false},
        {"/gateway/v1/hosts/daemon/start?host=devbox", true},
        {"/gateway/v1/hosts/daemon/install?host=devbox&consent=yes", true},
        {"/gateway/v1/hosts/daemon/", false},
        {"/gateway/v1/hosts/daemon/startx", false},
        {"/v1/hosts/daemon/start?host=devbox", false},
        {"/gateway/v1/prompts", true},
        {"/gateway/v1/promptsx", false},
        {"/v1/prompts", false},
        {"/gateway/v1/pty?host=devbox&cols=80", true},
        {"/gateway/v1/pty?cols=80", false},
        {"/gateway/v1/pty?host=", false},
        {"/gateway/v1/pty?host=&host=devbox", true},
        {"/gateway/v1/pty?host=+", true},
        {"/gateway/v1/pty?ho%73t=devbox", true},
        {"/gateway/v1/pty?host", false},
        {"/gateway/v1/pty", false},
        {"/gateway/x/../hosts/devbox", true},
        {"/gateway/x/%2e%2E/hosts/devbox", true},
        {"/gateway/v1/%70ty?host=devbox", false},  // not decoded, so not the pty path
        {"/hosts/devbox/v1/version", false},
        {"/v1/version", false},
        {"/gateway/v1/pty?host=a b", true},  // a URL parser encodes the space
        {"/gateway/v1/pty?host=x|y", true},
        {"/gateway/v1/pty?host=[x]{y}^`", true},
        {"/gateway/v1/pty?host=%zz", true},
        {"/gateway/v1/pty?host=%", true},
        {"/gateway/v1/pty?host=%&host=", true},
        {"/gateway/v1/pty?host=devbox#f", true},
        {"/gateway/v1/pty?host=#devbox", false},
        {"/gateway/v1/pty#?host=devbox", false},
        {"/gateway/hosts/x|y/v1/version", true},
        {"/gateway/hosts/%zz/v1/version?q=[1]", true},
        {"/gateway/v1/hosts/forwards?x=|%", true},
        {"/gateway\\v1\\hosts\\forward", true},
        {"/gateway/v1/p%zzty?host=devbox", false},
        {"http://127.0.0.1:24544/gateway/hosts/devbox", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.target);
        // An absolute URL fails even when it holds a matching path, because its path part then
        // starts with "//" and the host.
        EXPECT_EQ(forwarding::isBridgeCapable(r.target), r.capable);
    }
}

TEST(ForwardRules, WebSocketUpgrade) {
    struct Row {
        // Header names and values are matched without regard to case or surrounding blanks, and
        // the Connection line is not required. The name must match as a whole, so "X-Upgrade" does
        // not count, and the request line is not searched.
        std::string head;
        bool upgrade;
    } rows[] = {
        {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nUPGRADE :  WebSocket \r\n\r\n", true},
        {"GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX-Upgrade: websocket\r\n\r\n", false},
        {"GET /?Upgrade:websocket HTTP/1.1\r\n\r\n", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.head);
        EXPECT_EQ(forwarding::isWebSocketUpgrade(r.head), r.upgrade);
    }
}

TEST(ForwardRules, OwnPageCheck) {
    const std::string listener = "127.0.0.1:40123";
    struct Row {
        // A missing header passes, but each Host and Origin line present has to match, so one
        // right Host line does not excuse a second wrong one. An Origin must be http and end at
        // the port: https, "null" and a trailing slash all fail.
        std::string headers;
        bool ok;
    } rows[] = {
        {"", true},
        {"Host: 127.0.0.1:40123\r\n", true},
        {"Host: localhost:40123\r\n", true},
        {"Host: LocalHost:40123\r\nOrigin: http://127.0.0.1:40123\r\n", true},
        {"Origin: http://localhost:40123\r\n", true},
        {"Host: 127.0.0.1:40124\r\n", false},
        {"Host: evil.example:40123\r\n", false},
        {"Host: 127.0.0.1\r\n", false},
        {"Host: \r\n", false},
        {"Host: 127.0.0.1:40123\r\nHost: evil\r\n", false},
        {"Origin: http://evil.example\r\n", false},
        {"Origin: https://127.0.0.1:40123\r\n", false},
        {"Origin: null\r\n", false},
        {"Origin: http://127.0.0.1:40123/\r\n", false},
        {"Host: 127.0.0.1:40123\r\nOrigin: http://evil.example:40123\r\n", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.headers);
        // The row's headers are set between a request line and the closing blank line, so an empty
        // row is a request with no headers.
        EXPECT_EQ(forwarding::comesFromOwnPage("GET /v1/x HTTP/1.1\r\n" + r.headers + "\r\n", listener), r.ok);
    }
}

TEST(ForwardRules, FetchMetadataCheck) {
    struct Row {
        // Each header is judged by itself and one bad value is enough to refuse. Sec-Fetch-Site
        // must be same-origin if it is sent at all; navigation modes, document and frame-like
        // destinations, and a Sec-Fetch-User line are refused even for the same origin. Values are
        // compared without regard to case.
        std::string headers;
        bool ok;
    } rows[] = {
        {"", true},  // a program of the user's, or a browser that says nothing
        {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", true},
        {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: websocket\r\nSec-Fetch-Dest: websocket\r\n", true},
        {"sec-fetch-site: Same-Origin\r\n", true},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", false},
        {"Sec-Fetch-Site: same-site\r\n", false},
        {"Sec-Fetch-Site: none\r\n", false},
        {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", false},
        {"Sec-Fetch-Mode: navigate\r\n", false},
        {"Sec-Fetch-Mode: nested-navigate\r\n", false},
        {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: iframe\r\n", false},
        {"Sec-Fetch-Dest: frame\r\n", false},
        {"Sec-Fetch-Dest: embed\r\n", false},
        {"Sec-Fetch-Dest: object\r\n", false},
        {"Sec-Fetch-Dest: Document\r\n", false},
        {"Sec-Fetch-User: ?1\r\n", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.headers);
        EXPECT_EQ(forwarding::fetchFromOwnPage("GET /gateway/hosts/a/x HTTP/1.1\r\n" + r.headers + "\r\n"), r.ok);
    }
}

TEST(ForwardRules, RewritesTheHead) {
    using forwarding::Upstream;
    // Whole heads are compared, so the order of the lines matters too: replaced lines keep their
    // place and added ones go to the end.
    struct Row {
        std::string name, head;
        // Selects the port in Host and the name of the token header. The client's own copies of
        // both token headers are dropped for either upstream, so a page cannot supply one.
        Upstream upstream;
        // A plain request loses Connection and Keep-Alive and ends with "Connection: close". A
        // WebSocket request keeps its Connection and Upgrade lines and gets no close line, as that
        // would prevent the upgrade.
        bool webSocket;
        std::string want;
    } rows[] = {
        {"plain to daemon: its own origin, its token, no client tokens",
         "GET /v1/x?a=1 HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nOrigin: http://127.0.0.1:5000\r\nConnection: keep-alive\r\n"
         "Keep-Alive: timeout=5\r\nX-Zembu-Bridge-Token: mine\r\nx-zembu-hook-token: forged\r\nAccept: */*\r\n\r\n",
         Upstream::daemon, false,
         "GET /v1/x?a=1 HTTP/1.1\r\nHost: 127.0.0.1:24543\r\nOrigin: http://127.0.0.1:24543\r\n"
         "Accept: */*\r\nX-Zembu-Hook-Token: secret\r\nConnection: close\r\n\r\n"},
        {"to bridge",
         "GET /gateway/v1/hosts/forwards HTTP/1.1\r\nhost: x\r\nx-zembu-bridge-token: forged\r\n"
         "X-Zembu-Hook-Token: forged\r\n\r\n",
         Upstream::bridge, false,
         "GET /gateway/v1/hosts/forwards HTTP/1.1\r\nHost: 127.0.0.1:24544\r\n"
         "X-Zembu-Bridge-Token: secret\r\nConnection: close\r\n\r\n"},
        {"websocket keeps connection lines",
         "GET /gateway/v1/pty?host=a HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         Upstream::bridge, true,
         "GET /gateway/v1/pty?host=a HTTP/1.1\r\nHost: 127.0.0.1:24544\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nX-Zembu-Bridge-Token: secret\r\n\r\n"},
        {"no host line",
         "POST /v1/x HTTP/1.1\r\nContent-Length: 3\r\n\r\n", Upstream::bridge, false,
         "POST /v1/x HTTP/1.1\r\nContent-Length: 3\r\nHost: 127.0.0.1:24544\r\n"
         "X-Zembu-Bridge-Token: secret\r\nConnection: close\r\n\r\n"},
        {"two host lines, folded-looking line without colon",
         "GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\n HOST : b\r\n\r\n", Upstream::daemon, false,
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:24543\r\nno colon here\r\nHost: 127.0.0.1:24543\r\n"
         "X-Zembu-Hook-Token: secret\r\nConnection: close\r\n\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each Host line is rewritten, even one with blanks around its name, so two in give two
        // out. A line without a colon passes through unchanged.
        EXPECT_EQ(forwarding::rewriteHead(r.head, r.upstream, "secret", r.webSocket), r.want);
    }
}

TEST(ReleaseFeed, FreshForLessThanAnHour) {
    using namespace std::chrono;
    // Starts 100 hours after the clock's epoch, so the times used here differ from a default time
    // point.
    const auto t0 = ReleaseFeed::Clock::time_point{} + hours(100);
    struct Row {
        ReleaseFeed::Clock::duration elapsed;
        bool fresh;
    } rows[] = {{0s, true}, {3599s, true}, {3599999ms, true}, {3600s, false}, {7200s, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(duration_cast<milliseconds>(r.elapsed).count());
        EXPECT_EQ(isFresh(t0, t0 + r.elapsed), r.fresh);
    }

    // The feed's clock reads this variable by reference, so adding to it moves the feed's time
    // without any waiting.
    auto now = t0;
    ReleaseFeed feed("u", [&] { return now; });
    // With nothing stored yet there is no fresh content, whatever the clock says.
    EXPECT_FALSE(feed.fresh());
    feed.store("bytes");
    // The age is now 3599 s; one more second brings it to 3600 s, and the stored bytes are no
    // longer returned.
    now += 3599s;
    EXPECT_EQ(feed.fresh(), "bytes");
    now += 1s;
    EXPECT_FALSE(feed.fresh());
}

TEST(ReleaseFeed, SourcesUnderABase) {
    struct Row {
        // Must be an http or https URL with a host and no query, fragment or blank. Trailing
        // slashes are removed before the feed's path is added, so "/zembu//" does not lead to
        // doubled slashes, while a path in the base is kept.
        std::string base;
        std::string desktop;  // empty: refused
        std::string hook;
    } rows[] = {
        {"https://mirror.example", "https://mirror.example/desktop/latest/manifest.json",
         "https://mirror.example/hook/latest/manifest.json"},
        {"https://mirror.example/", "https://mirror.example/desktop/latest/manifest.json",
         "https://mirror.example/hook/latest/manifest.json"},
        {"http://127.0.0.1:8080/zembu//", "http://127.0.0.1:8080/zembu/desktop/latest/manifest.json",
         "http://127.0.0.1:8080/zembu/hook/latest/manifest.json"},
        {"http://[::1]:81/feed", "http://[::1]:81/feed/desktop/latest/manifest.json",
         "http://[::1]:81/feed/hook/latest/manifest.json"},
        {"", "", ""},
        {"mirror.example", "", ""},
        {"-o/tmp/x", "", ""},
        {"ftp://mirror.example/", "", ""},
        {"file:///srv/feed", "", ""},
        {"http:///feed", "", ""},
        {"https://mirror.example/?channel=beta", "", ""},
        {"https://mirror.example/#top", "", ""},
        {"https://mirror example/", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.base);
        auto got = feedSourcesUnder(r.base);
        if (r.desktop.empty()) {
            // A refusal is returned as a string in place of the sources. Only its presence is
            // checked, so its wording is free to change.
            EXPECT_TRUE(std::holds_alternative<std::string>(got));
            continue;
        }
        const auto* sources = std::get_if<FeedSources>(&got);
        // Stops before the null pointer is used if a base that should be accepted was refused.
        ASSERT_TRUE(sources);
        EXPECT_EQ(sources->desktop, r.desktop);
        EXPECT_EQ(sources->hook, r.hook);
    }
}

}  // namespace
}  // namespace zembu::shell
