// scripts/release.sh: what it writes must be what the updater accepts.
#include <gtest/gtest.h>

#include "support.h"
#include "updater/manifest.h"
#include "updater/minisign.h"

namespace norvanta::updater {
namespace {

// Runs the release script on a small made-up build folder and reads the result back through the
// updater's own manifest parser, platform choice, signature check and comment check. SetUp lays
// out four packages of version 2.4.16 and a CMake cache that names the public key. A test first
// removes packages or picks another secret key, then calls release(), and only then looks into
// build/release, which the script fills. The script's whole output goes to a text file that the
// tests search and show on failure.
class ReleaseScript : public ::testing::Test {
  protected:
    void SetUp() override {
        key_ = test::make_minisign_key(dir_.path(), "release");
        build_ = dir_.path() / "build";
        std::filesystem::create_directories(build_ / "packages");
        // The script signs with the secret key from its environment, and this public key has to be
        // its partner: with another secret key the run ends in failure.
        write_cache(key_.pubkey_setting());
        test::write_file(
            build_ / "packages" / "norvanta-label-agent-desktop-2.4.16-linux-x86_64.run",
            "#!/bin/sh\n# Makeself run payload\n");
        test::write_file(build_ / "packages" / "norvanta-label-agent-desktop_2.4.16_amd64.deb",
                         "!<arch>\ndebian-binary   deb payload\n");
        test::write_file(setup_path(), "MZ setup payload\n");
        // The space after \xE1 also ends that escape, since a hex escape takes in every hex digit
        // that follows it.
        test::write_file(msi_path(), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi payload\n"));
    }

    std::filesystem::path msi_path() const {
        // The tests take the published name and the address from this path, so the script must
        // keep the package's file name as it is.
        return build_ / "packages" / "norvanta-labels-agent-2.4.16-windows-x86_64.msi";
    }

    std::filesystem::path setup_path() const {
        return build_ / "packages" / "norvanta-label-agent-desktop-2.4.16-windows-x86_64-setup.exe";
    }

    void write_cache(const std::string& pubkey) {
        test::write_file(
            build_ / "CMakeCache.txt",
            "NORVANTA_APP_VERSION:STRING=2.4.16\nNORVANTA_UPDATER_PUBKEY:STRING=" + pubkey + "\n");
    }

    int release(const std::filesystem::path& secret) {
        // The variables stand before the command, so they hold for this one run. The error output
        // is joined after the redirection and lands in the same file, and input from /dev/null
        // keeps a prompt from waiting for an answer. Zero means the release was made.
        return test::run("MINISIGN_SECRET_KEY=" + test::quote(secret) +
                         " RELEASE_BASE_URL=https://releases.example/2.4.16 RELEASE_NOTES=Fixes " +
                         test::quote(RELEASE_SCRIPT) + " " + test::quote(build_) + " >" +
                         test::quote(output_path()) + " 2>&1 </dev/null");
    }

    std::filesystem::path output_path() const { return dir_.path() / "release-output.txt"; }

    // The manifest of one target as the updater reads it.
    Result<ReleaseManifest> manifest(const std::string& target) {
        // The last argument turns exceptions off, so malformed text gives a discarded value that
        // becomes an error the test can print.
        auto json = nlohmann::json::parse(
            test::read_file(build_ / "release" / "latest" / (target + ".json")), nullptr, false);
        if (json.is_discarded()) return std::unexpected(target + ".json is no JSON");
        return parse_manifest(json);
    }

    test::TempDir dir_;
    test::MinisignKey key_;
    std::filesystem::path build_;
};

TEST_F(ReleaseScript, ManifestAndSignaturesPassTheUpdatersRules) {
    ASSERT_EQ(release(key_.secret_key), 0);
    const auto release_dir = build_ / "release";
    auto json = nlohmann::json::parse(test::read_file(release_dir / "latest" / "linux-x86_64.json"),
                                      nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    auto manifest = parse_manifest(json);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version_text, "2.4.16");
    EXPECT_EQ(manifest->notes, "Fixes");
    auto key = decode_public_key(key_.pubkey_setting());
    ASSERT_TRUE(key);
    for (const char* type : {"run", "deb"}) {
        // The running version is 2.4.15, one below the release, and each bundle type looks up its
        // own keys. A .run install must not be given the .deb, which the check of the file
        // extension below proves.
        auto entry = choose_platform(*manifest, platform_keys({"2.4.15", "linux", "x86_64", type}));
        ASSERT_TRUE(entry) << type << ": " << entry.error();
        // The part after the last slash, which is also the name of the signed copy in the release
        // folder.
        const auto name = entry->url.substr(entry->url.rfind('/') + 1);
        EXPECT_EQ(entry->url, "https://releases.example/2.4.16/" + name);
        EXPECT_TRUE(name.ends_with(std::string(".") + type)) << name;
        // Success yields the trusted comment. It is passed on to check_release_comment, which ties
        // the signature to the version and the file name and not just to the bytes.
        auto verified =
            verify_minisign(test::read_file(release_dir / name), entry->signature, *key);
        ASSERT_TRUE(verified) << type << ": " << verified.error();
        // The comment the script signs is the one the updater asks for.
        auto matches = check_release_comment(*verified, manifest->version_text, entry->url);
        EXPECT_TRUE(matches) << type << ": " << *verified;
    }
}

TEST_F(ReleaseScript, WindowsManifestNamesTheSetupAndTheMsiUnderTheKeysTheirShellsTry) {
    ASSERT_EQ(release(key_.secret_key), 0) << test::read_file(output_path());
    auto windows = manifest("windows-x86_64");
    ASSERT_TRUE(windows) << windows.error();
    EXPECT_EQ(windows->version_text, "2.4.16");
    auto key = decode_public_key(key_.pubkey_setting());
    ASSERT_TRUE(key);
    const std::string name = setup_path().filename().string();
    // The NSIS-kind key, and the plain one for a shell that tries only that.
    for (const auto& keys : {platform_keys({"2.4.15", "windows", "x86_64", "nsis"}),
                             std::vector<std::string>{"windows-x86_64"}}) {
        auto entry = choose_platform(*windows, keys);
        ASSERT_TRUE(entry) << entry.error();
        EXPECT_EQ(entry->url, "https://releases.example/2.4.16/" + name);
        auto verified =
            verify_minisign(test::read_file(build_ / "release" / name), entry->signature, *key);
        ASSERT_TRUE(verified) << verified.error();
        EXPECT_TRUE(check_release_comment(*verified, windows->version_text, entry->url))
            << *verified;
    }
    // The MSI under its own key, which an MSI install's shell tries alone.
    const std::string msi = msi_path().filename().string();
    auto entry = choose_platform(*windows, platform_keys({"2.4.15", "windows", "x86_64", "msi"}));
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->url, "https://releases.example/2.4.16/" + msi);
    auto verified =
        verify_minisign(test::read_file(build_ / "release" / msi), entry->signature, *key);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_TRUE(check_release_comment(*verified, windows->version_text, entry->url)) << *verified;
    // The published MSI must equal the built one byte for byte.
    EXPECT_EQ(test::read_file(build_ / "release" / msi), test::read_file(msi_path()));
    // Without a code-signing certificate the setup is published as built, and the run says so.
    EXPECT_EQ(test::read_file(build_ / "release" / name), test::read_file(setup_path()));
    EXPECT_NE(test::read_file(output_path()).find("Authenticode: skipped"), std::string::npos)
        << test::read_file(output_path());
}

TEST_F(ReleaseScript, AnMsiAloneGetsOnlyItsOwnKey) {
    // SetUp has made both Windows packages, so the setup has to go before the script runs.
    std::filesystem::remove(setup_path());
    ASSERT_EQ(release(key_.secret_key), 0) << test::read_file(output_path());
    auto windows = manifest("windows-x86_64");
    ASSERT_TRUE(windows) << windows.error();
    // `platforms` is optional, so it must be known to hold a value before its size is read.
    ASSERT_TRUE(windows->platforms);
    // A single entry means that no plain windows-x86_64 key was written. With one, a shell
    // installed by the NSIS setup could find the MSI through it, and the last lookup would
    // succeed.
    EXPECT_EQ(windows->platforms->size(), 1u);
    EXPECT_TRUE(choose_platform(*windows, platform_keys({"2.4.15", "windows", "x86_64", "msi"})));
    EXPECT_FALSE(choose_platform(*windows, platform_keys({"2.4.15", "windows", "x86_64", "nsis"})));
}

TEST_F(ReleaseScript, WithoutAWindowsSetupOnlyTheLinuxManifestIsWritten) {
    std::filesystem::remove(setup_path());
    std::filesystem::remove(msi_path());
    ASSERT_EQ(release(key_.secret_key), 0) << test::read_file(output_path());
    EXPECT_TRUE(manifest("linux-x86_64"));
    // The manifest must be missing altogether, not present and without platforms.
    EXPECT_FALSE(std::filesystem::exists(build_ / "release" / "latest" / "windows-x86_64.json"));
    EXPECT_NE(test::read_file(output_path()).find("no Windows setup"), std::string::npos)
        << test::read_file(output_path());
}

TEST_F(ReleaseScript, RefusesAKeyTheProgramDoesNotKnow) {
    const auto other = test::make_minisign_key(dir_.path(), "other");
    // The key is a working one and could sign; it is refused because the cache names another
    // public key. No manifest may be left behind, as an updater could already read it.
    EXPECT_NE(release(other.secret_key), 0);
    EXPECT_FALSE(std::filesystem::exists(build_ / "release" / "latest" / "linux-x86_64.json"));
    EXPECT_FALSE(std::filesystem::exists(build_ / "release" / "latest" / "windows-x86_64.json"));
}

}  // namespace
}  // namespace norvanta::updater
