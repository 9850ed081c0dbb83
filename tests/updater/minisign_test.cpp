// Signatures made by the real minisign program, checked by the updater's verifier.
#include <gtest/gtest.h>

#include "support.h"
#include "updater/minisign.h"

#include <sodium.h>

namespace norvanta::updater {
namespace {

using test::base64;
using test::read_file;

// Checks the signature verifier and the public key decoder with keys and signatures made anew for
// each test by the helper functions. SetUp writes one file, makes two keys and decodes the first
// into public_key_; the tests then sign that file and hand the verifier either the good signature
// or a damaged copy. Signing also leaves the .minisig text on disk beside the file, so that text
// can be read only after a signing call. Failures are compared by their exact error text, so a
// changed message breaks these tests too.
class Minisign : public ::testing::Test {
  protected:
    void SetUp() override {
        key_ = test::make_minisign_key(dir_.path(), "release");
        other_ = test::make_minisign_key(dir_.path(), "other");
        file_ = dir_.path() / "installer.run";
        // The text is 34 bytes and the filler 5000, so byte 100, which Failures flips, lies well
        // inside the filler: 'x' becomes 'y' and the length stays the same.
        test::write_file(file_, "#!/bin/sh\n# Makeself test payload\n" + std::string(5000, 'x'));
        auto key = decode_public_key(key_.pubkey_setting());
        ASSERT_TRUE(key) << key.error();
        public_key_ = *key;
    }

    // The .minisig file beside the signed file (a path, not a narrow text: the temporary folder
    // may hold letters outside the ANSI code page on Windows).
    std::filesystem::path signature_path() const {
        auto sig = file_;
        sig += ".minisig";
        return sig;
    }

    // The decoded .minisig text of a fresh signature, for tampering.
    std::string signature_file(bool legacy = false) {
        // The returned Base64 form is dropped: tampering needs the plain lines, which the same
        // call has just written beside the file.
        test::minisign_signature(key_, file_, legacy);
        return read_file(signature_path());
    }

    test::TempDir dir_;
    test::MinisignKey key_;
    test::MinisignKey other_;
    std::filesystem::path file_;
    MinisignPublicKey public_key_;
};

TEST_F(Minisign, PrehashedAndLegacyVerify) {
    const auto data = read_file(file_);
    // Both rounds write the same .minisig path, so the file has to be read after its own round's
    // signing and before the next one.
    for (bool legacy : {false, true}) {
        const auto sig = test::minisign_signature(key_, file_, legacy);
        const auto record = base64(read_file(signature_path()));
        EXPECT_EQ(sig, record);
        auto comment = verify_minisign(data, sig, public_key_);
        ASSERT_TRUE(comment) << "legacy=" << legacy << ": " << comment.error();
        EXPECT_EQ(*comment, test::FIXTURE_COMMENT) << "the verified trusted comment, as signed";
    }
}

TEST_F(Minisign, Failures) {
    const auto data = read_file(file_);
    const auto good = signature_file();
    // Skips line_index newlines, then flips the lowest bit of one character. The text is taken by
    // value, so `good` stays intact for the other cases.
    auto flip_in_line = [&](std::string text, std::size_t line_index, std::size_t offset) {
        std::size_t pos = 0;
        for (std::size_t i = 0; i < line_index; ++i) pos = text.find('\n', pos) + 1;
        text[pos + offset] ^= 0x01;
        return text;
    };
    // Swaps the content of one line and keeps its newline, so the number of lines and the text of
    // the others do not change.
    auto replace_line = [&](std::string text, std::size_t line_index, const std::string& line) {
        std::size_t pos = 0;
        for (std::size_t i = 0; i < line_index; ++i) pos = text.find('\n', pos) + 1;
        const auto end = text.find('\n', pos);
        return text.replace(pos, end - pos, line);
    };
    // The signature record with its algorithm tag changed.
    auto with_tag = [&](const char* tag) {
        auto first_nl = good.find('\n');
        auto second_nl = good.find('\n', first_nl + 1);
        std::string record;
        {
            std::string b64 = good.substr(first_nl + 1, second_nl - first_nl - 1);
            // Room enough for a signature record, which has 74 bytes: 2 of algorithm tag, 8 of key
            // id and 64 of signature. `len` receives the real size.
            std::vector<unsigned char> bin(100);
            size_t len = 0;
            EXPECT_EQ(sodium_base642bin(bin.data(), bin.size(), b64.data(), b64.size(), nullptr,
                                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
                      0);
            record.assign(reinterpret_cast<char*>(bin.data()), len);
        }
        // Only the two tag bytes change; key id and signature stay right. With "Ed" the prehashed
        // signature is therefore checked as one over the plain file and fails in the cryptography,
        // while "XY" is turned down as an unknown algorithm.
        record[0] = tag[0];
        record[1] = tag[1];
        return replace_line(good, 1, base64(record));
    };
    // Finds the second newline. Cutting at lines_end + 1 keeps the untrusted comment and the
    // signature record, and drops the trusted comment with its own signature.
    const auto lines_end = good.find('\n', good.find('\n') + 1);  // end of the signature line

    struct Case {
        const char* name;
        std::string data;
        std::string signature;  // already Base64 of a .minisig text
        const char* error;
    };
    const Case cases[] = {
        {"flipped_byte_in_file",
         data.substr(0, 100) + static_cast<char>(data[100] ^ 1) + data.substr(101), base64(good),
         "The signature verification failed"},
        {"appended_byte", data + "x", base64(good), "The signature verification failed"},
        {"flipped_trusted_comment", data, base64(flip_in_line(good, 2, 20)),
         "The signature verification failed"},
        {"truncated_after_signature_line", data, base64(good.substr(0, lines_end + 1)),
         "Invalid encoding in minisign data"},
        {"short_signature_record", data,
         base64(replace_line(good, 1, base64(std::string(40, 'E')))),
         "Invalid encoding in minisign data"},
        {"empty", data, "", "Invalid encoding in minisign data"},
        {"not_base64", data, "this is not base64!", "signature could not be decoded as Base64"},
        {"inner_line_not_base64", data, base64(replace_line(good, 1, "@@@@")),
         "signature could not be decoded as Base64"},
        {"unknown_algorithm", data, base64(with_tag("XY")),
         "This signature algorithm is not supported by this implementation"},
        {"tag_flip_ed_to_legacy", data, base64(with_tag("Ed")),
         "The signature verification failed"},
    };
    for (const auto& c : cases) {
        auto status = verify_minisign(c.data, c.signature, public_key_);
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error(), c.error) << c.name;
    }
}

TEST_F(Minisign, OtherKeyIsNamed) {
    auto other = decode_public_key(other_.pubkey_setting());
    ASSERT_TRUE(other);
    // The signature is sound and only the key differs, so the key ids must be compared first to
    // give this message instead of the general verification failure.
    const auto sig = test::minisign_signature(key_, file_);
    auto status = verify_minisign(read_file(file_), sig, *other);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(),
              "The signature was created with a different key than the one provided");
}

TEST_F(Minisign, PublicKeyForms) {
    const auto pub = read_file(key_.public_key);
    // Everything after the comment line, with the key line's own newline still on it.
    const auto second_line = pub.substr(pub.find('\n') + 1);
    struct Case {
        const char* name;
        std::string setting;
        const char* error;
    };
    // Rebuilds the setting around the real key record with another tag. The record has 42 bytes (2
    // of tag, 8 of key id, 32 of key), so 64 are enough.
    auto key_line_with_tag = [&](char a, char b) {
        std::vector<unsigned char> bin(64);
        size_t len = 0;
        const auto line = second_line.substr(0, second_line.find('\n'));
        EXPECT_EQ(sodium_base642bin(bin.data(), bin.size(), line.data(), line.size(), nullptr, &len,
                                    nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        bin[0] = static_cast<unsigned char>(a);
        bin[1] = static_cast<unsigned char>(b);
        return base64("untrusted comment: x\n" +
                      base64(std::string(reinterpret_cast<char*>(bin.data()), len)) + "\n");
    };
    const Case cases[] = {
        {"any_comment_line", base64("untrusted comment: whatever\n" + second_line), nullptr},
        {"not_base64", "%%%", "public key could not be decoded as Base64"},
        {"one_line", base64("untrusted comment: x\n"), "Invalid encoding in minisign data"},
        {"short_record", base64("c\n" + base64("Ed1234") + "\n"),
         "Invalid encoding in minisign data"},
        {"wrong_algorithm", key_line_with_tag('E', 'D'), "Unexpected signature algorithm"},
    };
    for (const auto& c : cases) {
        auto key = decode_public_key(c.setting);
        // A null error marks a case that must decode. The key id is compared to show that the text
        // of the comment line has no influence on the key.
        if (c.error == nullptr) {
            ASSERT_TRUE(key) << c.name << ": " << key.error();
            EXPECT_EQ(key->key_id, public_key_.key_id) << c.name;
        } else {
            ASSERT_FALSE(key) << c.name;
            EXPECT_EQ(key.error(), c.error) << c.name;
        }
    }
    // 152 Base64 characters stand for 112 to 114 bytes: the comment line, the 56 characters of the
    // 42-byte key record, and the newlines.
    EXPECT_EQ(key_.pubkey_setting().size(), 152u);
}

}  // namespace
}  // namespace norvanta::updater
