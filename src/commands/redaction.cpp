#include "commands/redaction.h"

#include <array>
#include <cctype>

namespace norvanta::commands {
namespace {

constexpr std::array<std::string_view, 8> SECRET_WORDS = {"secret", "token", "password", "key",
                                                          "code",   "auth",  "cookie",   "pair"};

bool is_name_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_' || c == '-';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_secret_word(std::string_view token) {
    const std::string name = lower(token);
    for (std::string_view word : SECRET_WORDS) {
        if (name == word) return true;
    }
    return false;
}

// Characters of a credential written bare: base64, base64url, hex, and the dashes and dots of
// codes and JWTs.
bool is_credential_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' ||
           c == '/' || c == '=';
}

// Where a bare value after "=" ends: at a blank, a separator of pairs, or a quote of what
// surrounds it. Brackets and commas do not end it: a password may hold them, and cutting it
// there would let its rest through.
bool ends_pair_value(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '&':
        case ';':
        case '"':
        case '\'':
        case '\\':
            return true;
        default:
            return false;
    }
}

std::size_t line_end(std::string_view text, std::size_t from) {
    const std::size_t end = text.find('\n', from);
    return end == std::string_view::npos ? text.size() : end;
}

class Redactor {
  public:
    explicit Redactor(std::string_view text) : text_(text) { out_.reserve(text.size()); }

    std::string run() {
        while (i_ < text_.size()) {
            if (!is_name_char(text_[i_])) {
                out_.push_back(text_[i_++]);
                continue;
            }
            std::size_t end = i_;
            while (end < text_.size() && is_name_char(text_[end])) ++end;
            const std::string_view token = text_.substr(i_, end - i_);
            out_.append(token);
            i_ = end;
            if (text_.substr(i_).starts_with("://")) {
                authority();
            } else if (is_secret_name(token)) {
                if (!named_value()) spaced_code(token);
            } else if (lower(token) == "bearer") {
                spaced_credential(1);
            }
        }
        return std::move(out_);
    }

  private:
    // After a scheme: the user information of the authority, up to its last '@', goes.
    void authority() {
        out_.append("://");
        i_ += 3;
        std::size_t end = i_;
        std::size_t at = std::string_view::npos;
        while (end < text_.size()) {
            const char c = text_[end];
            if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
                c == '\\' || std::isspace(static_cast<unsigned char>(c)) != 0) {
                break;
            }
            if (c == '@') at = end;
            ++end;
        }
        if (at == std::string_view::npos) return;
        out_.append(REMOVED);
        i_ = at;  // the '@' and the host are scanned as usual
    }

    // A value given to a secret name: `name: value`, `name=value`, `"name": "value"`,
    // `\"name\":\"value\"`, `'name' => 'value'`. False when no separator follows the name.
    bool named_value() {
        std::size_t p = i_;
        bool quoted_name = false;
        if (p < text_.size() && (text_[p] == '"' || text_[p] == '\'')) {
            ++p;
            quoted_name = true;
        } else if (text_.substr(p).starts_with("\\\"")) {
            p += 2;
            quoted_name = true;
        }
        while (p < text_.size() && is_blank(text_[p])) ++p;
        if (p >= text_.size()) return false;
        char separator = text_[p];
        if (separator == ':') {
            if (text_.substr(p).starts_with("::")) return false;
            ++p;
        } else if (separator == '=') {
            if (text_.substr(p).starts_with("==")) return false;
            ++p;
            if (p < text_.size() && text_[p] == '>') ++p;
        } else {
            return false;
        }
        while (p < text_.size() && is_blank(text_[p])) ++p;
        out_.append(text_.substr(i_, p - i_));
        i_ = p;
        value(separator, quoted_name);
        return true;
    }

    void value(char separator, bool quoted_name) {
        const std::size_t eol = line_end(text_, i_);
        if (i_ >= eol) return;
        const char c = text_[i_];
        if (text_.substr(i_).starts_with("\\\"")) {
            const std::size_t close = text_.find("\\\"", i_ + 2);
            replace_quoted(
                "\\\"",
                close == std::string_view::npos || close > eol ? std::string_view::npos : close + 2,
                eol);
        } else if (c == '"' || c == '\'') {
            std::size_t close = i_ + 1;
            while (close < eol && text_[close] != c) close += text_[close] == '\\' ? 2 : 1;
            replace_quoted(std::string_view(&text_[i_], 1),
                           close < eol ? close + 1 : std::string_view::npos, eol);
        } else if (c == '{' || c == '[') {
            i_ = balanced_end(eol);
            out_.push_back('"');
            out_.append(REMOVED);
            out_.push_back('"');
        } else if (separator == ':' && !quoted_name) {
            // A header or a "name: value" line: the value is the rest of the line (a bearer
            // credential follows its scheme after a blank), or of the string it is written in.
            std::size_t end = i_;
            while (end < eol && text_[end] != '"' && text_[end] != '\r' &&
                   !text_.substr(end).starts_with("\\\"")) {
                ++end;
            }
            replace_bare(end);
        } else if (quoted_name) {
            // A JSON number, true, false or null.
            std::size_t end = i_;
            while (end < eol && !ends_pair_value(text_[end]) && text_[end] != ',' &&
                   text_[end] != '}' && text_[end] != ']') {
                ++end;
            }
            out_.push_back('"');
            out_.append(REMOVED);
            out_.push_back('"');
            i_ = end;
        } else {
            std::size_t end = i_;
            while (end < eol && !ends_pair_value(text_[end])) ++end;
            replace_bare(end);
        }
    }

    void replace_quoted(std::string_view quote, std::size_t after_close, std::size_t eol) {
        out_.append(quote);
        out_.append(REMOVED);
        if (after_close == std::string_view::npos) {
            i_ = eol;  // unclosed: the rest of the line goes
            return;
        }
        out_.append(quote);
        i_ = after_close;
    }

    void replace_bare(std::size_t end) {
        if (end == i_) return;  // an empty value holds nothing
        out_.append(REMOVED);
        i_ = end;
    }

    // The end of a JSON object or array that starts at i_, or the line's end.
    std::size_t balanced_end(std::size_t eol) const {
        int depth = 0;
        bool in_string = false;
        for (std::size_t p = i_; p < eol; ++p) {
            const char c = text_[p];
            if (in_string) {
                if (c == '\\') {
                    ++p;
                } else if (c == '"') {
                    in_string = false;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return p + 1;
            }
        }
        return eol;
    }

    // "code ABCD-1234", as a log line may say it: a secret word, one blank, and a value that
    // looks made, not written (it holds a digit or a capital).
    void spaced_code(std::string_view token) {
        if (!is_secret_word(token)) return;
        spaced_credential(4, true);
    }

    void spaced_credential(std::size_t min_length, bool must_look_made = false) {
        if (i_ >= text_.size() || text_[i_] != ' ') return;
        std::size_t end = i_ + 1;
        bool made = false;
        while (end < text_.size() && is_credential_char(text_[end])) {
            const auto u = static_cast<unsigned char>(text_[end]);
            if (std::isdigit(u) != 0 || std::isupper(u) != 0) made = true;
            ++end;
        }
        // A sentence's full stop or comma after the value is no part of it.
        while (end > i_ + 1 && (text_[end - 1] == '.' || text_[end - 1] == ',')) --end;
        if (end - (i_ + 1) < min_length || (must_look_made && !made)) return;
        out_.push_back(' ');
        out_.append(REMOVED);
        i_ = end;
    }

    std::string_view text_;
    std::size_t i_ = 0;
    std::string out_;
};

}  // namespace

bool is_secret_name(std::string_view name) {
    const std::string lowered = lower(name);
    for (std::string_view word : SECRET_WORDS) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string redact_text(std::string_view text) {
    return Redactor(text).run();
}

void redact_json(nlohmann::ordered_json& document) {
    if (document.is_object()) {
        for (auto& [name, member] : document.items()) {
            if (is_secret_name(name)) {
                member = std::string(REMOVED);
            } else {
                redact_json(member);
            }
        }
    } else if (document.is_array()) {
        for (auto& element : document) redact_json(element);
    } else if (document.is_string()) {
        document = redact_text(document.get_ref<const std::string&>());
    }
}

std::string redact_file(std::string_view text) {
    auto document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (document.is_discarded() || !(document.is_object() || document.is_array())) {
        return redact_text(text);
    }
    redact_json(document);
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace norvanta::commands
