// The portable rules of the bridge's wire and of the scheme: page messages, reply envelopes,
// event scripts, asset requests and the framework's built-in operations.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "framework/app.h"
#include "framework/asset_request.h"
#include "framework/bridge_message.h"
#include "framework/bridge_script.h"
#include "framework/builtin_operations.h"
#include "framework/extension.h"
#include "framework/text.h"
#include "test_util.h"

namespace norvanta::framework {
namespace {

using nlohmann::json;

// The rows below spell this token out inside their raw JSON, where the constant cannot be spliced
// in. Changing it here alone would turn the accepted rows into refusals.
constexpr const char* TOKEN = "0123456789abcdef";

// A row either names the refusal it expects or describes the parsed call. The fields after the
// error have defaults, so refusal rows stop there and accepted rows give only what differs.
struct MessageRow {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // nothing: accepted
    std::string call_name = {};
    std::optional<std::uint64_t> id = {};
    // A default json is null, which does not equal {}. The empty object is what a message without
    // args must yield, so the rows that leave args out depend on this default.
    json args = json::object();
};

// A bad token is refused with the call's name in the text, while a missing or non-text name gives
// the general error. The token is compared exactly, so the same digits with upper-case letters are
// refused, as is a number in its place.
TEST(BridgeMessage, ParsedAndChecked) {
    const MessageRow rows[] = {
        {"whole call",
         R"({"id":4,"token":"0123456789abcdef","name":"open_url","args":{"url":"https://a"}})",
         {},
         "open_url",
         4,
         json{{"url", "https://a"}}},
        {"no args: an empty object",
         R"({"id":1,"token":"0123456789abcdef","name":"application.version"})",
         {},
         "application.version",
         1},
        {"no id", R"({"token":"0123456789abcdef","name":"x"})", {}, "x", std::nullopt},
        {"args kept as sent, checked later",
         R"({"token":"0123456789abcdef","name":"x","args":7})",
         {},
         "x",
         std::nullopt,
         json(7)},
        {"negative id is no id",
         R"({"id":-1,"token":"0123456789abcdef","name":"x"})",
         {},
         "x",
         std::nullopt},
        {"wrong token", R"({"id":1,"token":"guess","name":"application_update_mode"})",
         "application_update_mode not allowed from this page"},
        {"no token", R"({"id":1,"name":"open_url"})", "open_url not allowed from this page"},
        {"token not text", R"({"token":12,"name":"open_url"})",
         "open_url not allowed from this page"},
        {"token of another case", R"({"token":"0123456789ABCDEF","name":"x"})",
         "x not allowed from this page"},
        {"name missing", R"({"token":"0123456789abcdef"})", "invalid bridge message"},
        {"name not text", R"({"token":"0123456789abcdef","name":3})", "invalid bridge message"},
        {"not an object", R"(["open_url"])", "invalid bridge message"},
        {"not JSON", "open_url", "invalid bridge message"},
        {"empty", "", "invalid bridge message"},
    };
    for (const auto& row : rows) {
        const auto parsed = parse_bridge_message(row.text, TOKEN);
        // A refusal row ends here, because the parsed fields exist only on success. The assertion
        // comes before error(), which may be read only when there is no value.
        if (row.error) {
            ASSERT_FALSE(parsed) << row.name;
            EXPECT_EQ(parsed.error(), *row.error) << row.name;
            continue;
        }
        // The streamed parsed.error() is evaluated only when the assertion fails, so it is not
        // touched on a parsed call.
        ASSERT_TRUE(parsed) << row.name << ": " << parsed.error();
        EXPECT_EQ(parsed->name, row.call_name) << row.name;
        // An unusable id does not refuse the call: -1 is accepted and comes out as no id, the same
        // as when the key is absent.
        EXPECT_EQ(parsed->id, row.id) << row.name;
        EXPECT_EQ(parsed->args, row.args) << row.name;
    }
}

// A success carries "value" and a failure carries "error", with "ok" telling them apart. A null
// value is still a success and keeps its key, but a call without an id gets an envelope with no
// "id" key rather than a null one.
TEST(BridgeMessage, ReplyEnvelopes) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> id;
        // Holds either the value or the error text. The byte 0xFF is not valid UTF-8, so in an
        // error it must come out as U+FFFD, the bytes EF BF BD, for the envelope to remain valid
        // JSON.
        Result<json> outcome;
        json expected;
    } rows[] = {
        {"value", 3, json{{"a", 1}}, json{{"id", 3}, {"ok", true}, {"value", {{"a", 1}}}}},
        {"null value", 4, json(nullptr), json{{"id", 4}, {"ok", true}, {"value", nullptr}}},
        {"error text", 5, std::unexpected(std::string("Unsupported storage folder")),
         json{{"id", 5}, {"ok", false}, {"error", "Unsupported storage folder"}}},
        {"invalid UTF-8 replaced", 6, std::unexpected(std::string("bad \xff byte")),
         json{{"id", 6}, {"ok", false}, {"error", "bad \xEF\xBF\xBD byte"}}},
        {"call without an id", std::nullopt, json(1), json{{"ok", true}, {"value", 1}}},
    };
    for (const auto& row : rows) {
        // Both sides are compared as parsed JSON, so key order and spacing in the envelope are
        // free to change.
        EXPECT_EQ(json::parse(reply_envelope(row.id, row.outcome)), row.expected) << row.name;
    }
}

// The id is read without judging the token or the name: the message with the token "guess" still
// yields 9. Only a non-negative integer counts, so 1.5 is not rounded, "4" is not converted, and
// an object inside an array is not searched. The largest id here is 2^53 - 1, the top of the range
// in which a JavaScript number holds each integer exactly.
TEST(BridgeMessage, IdOfAnyMessage) {
    // A refused message is answered under the id it carries, so the page's promise settles.
    const struct {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> id;
    } rows[] = {
        {"wrong token", R"({"id":9,"token":"guess","name":"x"})", 9},
        {"no name", R"({"id":10})", 10},
        {"largest call id of the page", R"({"id":9007199254740991,"name":"x"})",
         9007199254740991ULL},
        {"no id", R"({"token":"guess","name":"x"})", std::nullopt},
        {"negative id", R"({"id":-3,"name":"x"})", std::nullopt},
        {"fractional id", R"({"id":1.5,"name":"x"})", std::nullopt},
        {"id as text", R"({"id":"4","name":"x"})", std::nullopt},
        {"not an object", R"([{"id":4}])", std::nullopt},
        {"not JSON", "{\"id\":4", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(bridge_message_id(row.text), row.id) << row.name;
    }
}

TEST(BridgeMessage, EventEnvelopeNamesTheChannel) {
    // The payload is nested whole under "event", so a payload with its own "event" key gives two
    // levels of it. The extra parentheses keep the commas inside the braces from being taken as
    // separate macro arguments.
    EXPECT_EQ(json::parse(event_envelope(7, json{{"event", "Finished"}})),
              (json{{"channel", 7}, {"event", {{"event", "Finished"}}}}));
    // A payload may be a bare string, and invalid UTF-8 in it is replaced just as in a reply's
    // error text.
    EXPECT_EQ(json::parse(event_envelope(8, json("bad \xff byte"))),
              (json{{"channel", 8}, {"event", "bad \xEF\xBF\xBD byte"}}));
}

// The envelope is placed in the script as an object literal, not as a quoted string, while the key
// is quoted. The && guard makes the script do nothing on a page where the bridge object is not
// defined.
TEST(BridgeMessage, DeliveryScriptCarriesTheKey) {
    EXPECT_EQ(
        delivery_script("0a1b", R"({"id":3,"ok":true,"value":1})"),
        R"(window.__NORVANTA__ && window.__NORVANTA__.__deliver("0a1b", {"id":3,"ok":true,"value":1});)");
}

// The first argument goes in as a bare script expression, and the other two as string literals.
// Giving the three distinct values shows that the token and the key are not swapped.
TEST(BridgeScript, EveryMarkIsFilled) {
    const auto script = bridge_user_script("POST_FN", "a1b2", "c3d4");
    for (const char* mark : {"%POST%", "%TOKEN%", "%KEY%"}) {
        EXPECT_EQ(script.find(mark), std::string::npos) << mark;
    }
    EXPECT_NE(script.find("const post = POST_FN;"), std::string::npos);
    EXPECT_NE(script.find(R"(const token = "a1b2";)"), std::string::npos);
    EXPECT_NE(script.find(R"(const key = "c3d4";)"), std::string::npos);
}

// The last field depends on the status: for 200 it is the expected Content-Type, otherwise the
// whole text of the body.
struct RequestRow {
    const char* name;
    const char* uri;
    int status;
    std::string content_type_or_error;
};

// The host must match exactly, with no port and no user part, and a mismatch is answered with the
// address in the error text. On the right host an unknown path such as /jobs is not a 404 but gets
// the document, so the page can handle that path itself.
TEST(AssetRequest, ServedOnlyForOurHost) {
    const auto& assets = testing::fixture_assets();
    const RequestRow rows[] = {
        {"document", "norvanta://localhost/index.html", 200, "text/html"},
        {"style sheet", "norvanta://localhost/assets/index-Fx1.css", 200, "text/css"},
        {"unknown path falls back to the document", "norvanta://localhost/jobs", 200, "text/html"},
        {"other host", "norvanta://evil/index.html", 404,
         "norvanta://evil/index.html is not part of this application"},
        {"our host with a port", "norvanta://localhost:8080/index.html", 404,
         "norvanta://localhost:8080/index.html is not part of this application"},
        {"our host with a user", "norvanta://u@localhost/index.html", 404,
         "norvanta://u@localhost/index.html is not part of this application"},
        {"unparsable", "norvanta:", 404, "norvanta: is not part of this application"},
    };
    for (const auto& row : rows) {
        // No policy is passed, so even a document has Content-Type as its single header, which the
        // size check below relies on.
        const auto response = serve_asset_request(&assets, "localhost", row.uri);
        EXPECT_EQ(response.status, row.status) << row.name;
        // This must stop the test on failure, since headers[0] is read next.
        ASSERT_EQ(response.headers.size(), 1u) << row.name;
        EXPECT_EQ(response.headers[0].first, "Content-Type") << row.name;
        if (row.status == 200) {
            EXPECT_EQ(response.headers[0].second, row.content_type_or_error) << row.name;
            EXPECT_FALSE(response.body.empty()) << row.name;
        } else {
            EXPECT_EQ(response.headers[0].second, "text/plain; charset=utf-8") << row.name;
            EXPECT_EQ(response.body, row.content_type_or_error) << row.name;
        }
    }
    // Without assets, even the root of the right host gets the same 404 and text as a foreign
    // address.
    const auto none = serve_asset_request(nullptr, "localhost", "norvanta://localhost/");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "norvanta://localhost/ is not part of this application");
}

// Only documents carry the page's policy as a header; its other files need none.
TEST(AssetRequest, DocumentsCarryThePolicy) {
    const auto& assets = testing::fixture_assets();
    // Finds the first header with exactly this name, case included. An absent header gives
    // nothing, which stays distinct from a header with an empty value. Both returns spell out the
    // optional type because a lambda's deduced return types must agree.
    const auto header_of = [](const backend::SchemeResponse& response, std::string_view name) {
        for (const auto& [key, value] : response.headers) {
            if (key == name) return std::optional<std::string>(value);
        }
        return std::optional<std::string>();
    };
    const auto document =
        serve_asset_request(&assets, "localhost", "norvanta://localhost/", "default-src 'none'");
    EXPECT_EQ(header_of(document, "Content-Security-Policy"), "default-src 'none'");
    const auto sheet = serve_asset_request(
        &assets, "localhost", "norvanta://localhost/assets/index-Fx1.css", "default-src 'none'");
    EXPECT_EQ(header_of(sheet, "Content-Security-Policy"), std::nullopt);
    // Without a policy argument the document has no policy header at all, rather than an empty
    // one.
    const auto without = serve_asset_request(&assets, "localhost", "norvanta://localhost/");
    EXPECT_EQ(header_of(without, "Content-Security-Policy"), std::nullopt);
}

// The host is what follows the @, so norvanta.localhost@evil has the host evil. The path ends
// before ? or #, even when the query itself contains a slash, and an address with no // part such
// as about:blank yields empty fields. An IPv6 host keeps its brackets.
TEST(AssetRequest, AddressSplitIntoWhatARequestIsJudgedBy) {
    struct Row {
        const char* uri;
        const char* host;
        // -1 means no port was given, which includes a bare colon after the host. A port that
        // cannot be used, such as 99999 or 8o, gives 0, so it is not mistaken for an absent one.
        int port;
        bool has_userinfo;
        // The path is percent-decoded: /a%20b becomes "/a b". Malformed escapes stay as written,
        // so /%zz%4 is unchanged. An address that ends at its host gives an empty path, not "/".
        const char* path;
    };
    const Row rows[] = {
        {"http://norvanta.localhost/index.html", "norvanta.localhost", -1, false, "/index.html"},
        {"http://norvanta.localhost/", "norvanta.localhost", -1, false, "/"},
        {"http://norvanta.localhost", "norvanta.localhost", -1, false, ""},
        {"http://norvanta.localhost/jobs?tab=1#top", "norvanta.localhost", -1, false, "/jobs"},
        {"http://norvanta.localhost?x=/y", "norvanta.localhost", -1, false, ""},
        {"http://norvanta.localhost/a%20b/%C3%A9.js", "norvanta.localhost", -1, false,
         "/a b/\xC3\xA9.js"},
        {"http://norvanta.localhost/%zz%4", "norvanta.localhost", -1, false, "/%zz%4"},
        {"http://norvanta.localhost:8080/index.html", "norvanta.localhost", 8080, false,
         "/index.html"},
        {"http://norvanta.localhost:/index.html", "norvanta.localhost", -1, false, "/index.html"},
        {"http://norvanta.localhost:99999/", "norvanta.localhost", 0, false, "/"},
        {"http://norvanta.localhost:8o/", "norvanta.localhost", 0, false, "/"},
        {"http://u:p@norvanta.localhost/index.html", "norvanta.localhost", -1, true, "/index.html"},
        {"http://norvanta.localhost@evil/index.html", "evil", -1, true, "/index.html"},
        {"http://[::1]:1420/", "[::1]", 1420, false, "/"},
        {"http://evil/norvanta.localhost/", "evil", -1, false, "/norvanta.localhost/"},
        {"about:blank", "", -1, false, ""},
        {"", "", -1, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uri);
        const auto request = split_uri(row.uri);
        EXPECT_EQ(request.host, row.host);
        EXPECT_EQ(request.port, row.port);
        EXPECT_EQ(request.has_userinfo, row.has_userinfo);
        EXPECT_EQ(request.path, row.path);
    }
}

// What the relay answers, and what may never be shown as a page or post to the bridge: the
// path as written, so an encoded slash does not reach under the prefix.
TEST(UriPathUnder, Table) {
    struct Row {
        const char* uri;
        bool under;
    };
    const Row rows[] = {
        {"norvanta://localhost/agent", true},
        {"norvanta://localhost/agent/status", true},
        {"norvanta://localhost/agent?x=1", true},
        {"norvanta://localhost/agent#top", true},
        {"norvanta://localhost/agent/svgs/a%2Fb/preview", true},
        {"norvanta://localhost/agents", false},
        {"norvanta://localhost/agent%2Fstatus", false},
        {"norvanta://localhost/Agent/status", false},
        {"norvanta://localhost/x/agent/status", false},
        {"norvanta://localhost/index.html", false},
        {"norvanta://localhost", false},
        {"norvanta://localhost?/agent/status", false},
        {"/agent/status", false},
        {"", false},
    };
    for (const auto& row : rows) {
        // The prefix must end at a segment boundary: /agent/status and /agent?x=1 are under it,
        // /agents is not. Letter case counts, the prefix must start the path, and a bare path
        // without scheme and host does not match.
        EXPECT_EQ(uri_path_under(row.uri, "/agent"), row.under) << row.uri;
    }
}

// What leaves the program as an address: URL syntax only, never encoded twice, no controls.
TEST(EncodeUrl, Table) {
    struct Row {
        const char* name;
        std::string url;
        // Nothing means the address is refused outright, as with control characters, instead of
        // being escaped. An empty address is accepted and stays empty.
        std::optional<std::string> encoded;
    };
    // A percent sign is kept only when two hex digits follow it: %20 and %2f stay as they are,
    // while %zz%4 becomes %25zz%254. Other characters outside URL syntax are escaped byte by byte,
    // so the two bytes of é become %C3%A9.
    const Row rows[] = {
        {"plain", "https://example.com/pair?code=ABC#x", "https://example.com/pair?code=ABC#x"},
        {"every reserved character", "https://u:p@h:1/a;b=c,d!$&'()*+?[x]@~-._",
         "https://u:p@h:1/a;b=c,d!$&'()*+?[x]@~-._"},
        {"space and quote", "https://x\" --flag \"x", "https://x%22%20--flag%20%22x"},
        {"characters outside URL syntax", "https://h/<>\\^`{|}",
         "https://h/%3C%3E%5C%5E%60%7B%7C%7D"},
        {"non-ASCII bytes", "https://h/caf\xC3\xA9", "https://h/caf%C3%A9"},
        {"escapes kept", "https://h/%20a%2fb%C3%A9", "https://h/%20a%2fb%C3%A9"},
        {"lone percent", "https://h/100%", "https://h/100%25"},
        {"percent before non-hex", "https://h/%zz%4", "https://h/%25zz%254"},
        {"percent before one hex digit at the end", "https://h/%A", "https://h/%25A"},
        {"empty", "", ""},
        {"newline", "https://h/a\nb", std::nullopt},
        {"tab", "https://h/a\tb", std::nullopt},
        {"NUL", std::string("https://h/a\0b", 13), std::nullopt},
        {"escape character", "https://h/\x1B[0m", std::nullopt},
        {"DEL", "https://h/\x7F", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(encode_url(row.url), row.encoded) << row.name;
    }
}

// The host to serve is the caller's argument: with norvanta.localhost given, plain localhost is
// refused here though the earlier table serves it. The name is compared whole, so
// norvanta.localhost.evil does not pass by its beginning.
TEST(AssetRequest, HttpOriginAddressesServedOnlyForOurHost) {
    struct Row {
        const char* uri;
        int status;
    };
    const Row rows[] = {
        {"http://norvanta.localhost/index.html", 200},
        {"http://norvanta.localhost/", 200},
        {"http://norvanta.localhost/jobs?x=1", 200},
        {"http://norvanta.localhost/assets/index-Fx1.css", 200},
        {"http://norvanta.localhost:8080/index.html", 404},
        {"http://x@norvanta.localhost/index.html", 404},
        {"http://norvanta.localhost.evil/index.html", 404},
        {"http://localhost/index.html", 404},
    };
    for (const auto& row : rows) {
        const auto response =
            serve_asset_request(&testing::fixture_assets(), "norvanta.localhost", row.uri);
        EXPECT_EQ(response.status, row.status) << row.uri;
    }
}

TEST(AssetRequest, BodyIsTheDecompressedFile) {
    const auto response = serve_asset_request(&testing::fixture_assets(), "localhost",
                                              "norvanta://localhost/about.html");
    // A refusal also has a body, its error text, so the test stops here rather than compare that
    // with the file.
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body,
              testing::read_file(std::string(NORVANTA_FIXTURE_PAGE) + "/about.html"));
}

// Records the one answer of a call.
struct Answer {
    // Counted because a second answer would overwrite the first outcome and otherwise go
    // unnoticed.
    int count = 0;
    // Empty until an answer arrives, which keeps "not answered" apart from an answer that is
    // itself an error.
    std::optional<Result<json>> outcome;
};

// The rows share one bridge and run in order: "release again" expects an error only because
// "release" has already closed the same id.
TEST(BuiltinOperations, Answers) {
    // The policy names each operation by group and name, so {"windows", {"show", "hide"}} covers
    // windows.show and windows.hide. The dispatch below uses the same label and an address under
    // the same origin.
    Bridge bridge("norvanta://localhost", "main",
                  AccessPolicy{{{"application", {"version"}},
                                {"resources", {"close"}},
                                {"windows", {"show", "hide"}}}});
    int shown = 0, hidden = 0;
    add_builtin_operations(bridge, {"2.4.15", [&] { ++shown; }, [&] { ++hidden; }, {}, {}});
    // The id is chosen by the bridge, so the rows and the expected error text are built from rid
    // instead of a fixed number.
    const auto rid = bridge.resources().add(std::make_shared<int>(1));

    const struct {
        const char* name;
        std::string call;
        json args;
        // A null value stands for success with nothing to return. For a bad rid the text tells a
        // missing key from a value out of range: 4294967296 is 2^32, one more than a u32 can hold.
        Result<json> expected;
    } rows[] = {
        {"version", "application.version", json::object(), json("2.4.15")},
        {"release", "resources.close", json{{"rid", rid}}, json(nullptr)},
        {"release again", "resources.close", json{{"rid", rid}},
         std::unexpected("resource id " + std::to_string(rid) + " is invalid")},
        {"release without id", "resources.close", json::object(),
         std::unexpected(std::string("invalid args `rid` for command `resources.close`: command "
                                     "resources.close missing required key rid"))},
        {"release with negative id", "resources.close", json{{"rid", -1}},
         std::unexpected(std::string(
             "invalid args `rid` for command `resources.close`: invalid value -1, expected u32"))},
        {"release beyond u32", "resources.close", json{{"rid", 4294967296ull}},
         std::unexpected(std::string("invalid args `rid` for command `resources.close`: invalid "
                                     "value 4294967296, expected u32"))},
        {"show", "windows.show", json::object(), json(nullptr)},
        {"hide", "windows.hide", json::object(), json(nullptr)},
    };
    for (const auto& row : rows) {
        // A fresh record for each row, captured by reference in the reply. The answer must
        // therefore arrive before the iteration ends, and the count is checked directly after
        // dispatch.
        Answer answer;
        Call call{row.call,
                  row.args,
                  make_reply(row.call,
                             [&answer](Result<json> outcome) {
                                 ++answer.count;
                                 answer.outcome = std::move(outcome);
                             }),
                  {}};
        bridge.dispatch({"main", "norvanta://localhost/index.html"}, std::move(call));
        // Stops the test when no answer came, because the empty optional must not be dereferenced
        // on the next line.
        ASSERT_EQ(answer.count, 1) << row.name;
        EXPECT_EQ(*answer.outcome, row.expected) << row.name;
    }
    // One show and one hide across the whole table: each operation ran its own callback once, and
    // no other row set them off.
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(hidden, 1);
}

TEST(Extensions, StartInOrderAndStopAtTheFirstFailure) {
    std::vector<std::string> started;
    // Builds an extension that notes its name before it succeeds or fails, so a failing one also
    // appears in the list. The name and the flag are copied into the start function, which
    // outlives this call, while the list is shared by reference.
    auto extension = [&started](std::string name, bool fails) {
        return Extension{name, [&started, name, fails](ExtensionContext&) -> Status {
                             started.push_back(name);
                             if (fails) return std::unexpected(std::string("no key"));
                             return {};
                         }};
    };
    Bridge bridge("norvanta://localhost", "main", AccessPolicy{});
    AppConfig config;
    ExtensionContext context{bridge, config, [](int) {}, [] { return Status{}; }, {}, {}};

    // The middle extension has no start function. It must be passed over without failing the start
    // or stopping the one after it.
    std::vector<Extension> all_good{extension("process", false), Extension{"empty", {}},
                                    extension("updater", false)};
    EXPECT_TRUE(start_extensions(all_good, context));
    EXPECT_EQ(started, (std::vector<std::string>{"process", "updater"}));

    // The list is shared by both runs, so the first run's names must go before the second is
    // checked.
    started.clear();
    std::vector<Extension> second_fails{extension("process", false), extension("updater", true),
                                        extension("late", false)};
    const auto status = start_extensions(second_fails, context);
    ASSERT_FALSE(status);
    // The extension's own error, "no key", is wrapped with the name of the extension that gave it.
    EXPECT_EQ(status.error(), "the updater extension failed to start: no key");
    // "updater" is listed because it was started and then failed; "late" is missing because
    // nothing after the failure is started.
    EXPECT_EQ(started, (std::vector<std::string>{"process", "updater"}));
}

}  // namespace
}  // namespace norvanta::framework
