#!/usr/bin/env bash
# Signs the installers made by scripts/package.sh and writes the release manifests.
#
# Usage: MINISIGN_SECRET_KEY=<path> RELEASE_BASE_URL=https://<host>/<folder> \
#        [RELEASE_NOTES=<text>] [AUTHENTICODE_PKCS12=<code-signing .p12/.pfx>] \
#        [AUTHENTICODE_PASSWORD_FILE=<file>] [AUTHENTICODE_TIMESTAMP_URL=<url>] \
#        scripts/release.sh [build-dir]
#
# Writes <build>/release/: the installers, their .minisig files,
# latest/linux-x86_64.json with the platforms linux-x86_64-run and linux-x86_64-deb, and, when
# package.sh made the Windows setup or MSI, latest/windows-x86_64.json with windows-x86_64-nsis
# and windows-x86_64 (the setup) and windows-x86_64-msi (the MSI). With a code-signing
# certificate configured the setup and the MSI are first signed with Authenticode
# (osslsigncode); the minisign signature covers the bytes as published. Upload the
# installers under RELEASE_BASE_URL and the manifests under the endpoint's /latest/ path. The
# secret keys never enter the repository; minisign asks for its password when it has one.
set -euo pipefail

BUILD=${1:-build}
: "${MINISIGN_SECRET_KEY:?set MINISIGN_SECRET_KEY to the minisign secret key file}"
: "${RELEASE_BASE_URL:?set RELEASE_BASE_URL to the https address the installers are served from}"
case "$RELEASE_BASE_URL" in
    https://*) ;;
    *) echo "RELEASE_BASE_URL must be an https address" >&2; exit 1 ;;
esac
[ -f "$MINISIGN_SECRET_KEY" ] || { echo "no secret key at $MINISIGN_SECRET_KEY" >&2; exit 1; }

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" | head -n 1; }
VERSION=$(cache_value NORVANTA_APP_VERSION)
PUBKEY=$(cache_value NORVANTA_UPDATER_PUBKEY)
PACKAGES=$BUILD/packages
RELEASE=$BUILD/release

# The installed programs verify the next release with the key built into them; a release
# signed with any other key could never be installed by them.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
minisign -R -s "$MINISIGN_SECRET_KEY" -p "$work/signing.pub" >/dev/null
if [ "$(base64 -w 0 "$work/signing.pub")" != "$PUBKEY" ]; then
    echo "the secret key does not belong to the build's NORVANTA_UPDATER_PUBKEY" >&2
    exit 1
fi

run_file=$(ls "$PACKAGES"/norvanta-label-agent-desktop-"$VERSION"-linux-x86_64.run)
deb_file=$(ls "$PACKAGES"/norvanta-label-agent-desktop_*"${VERSION//-/\~}"*_amd64.deb)
win_file="$PACKAGES/norvanta-label-agent-desktop-$VERSION-windows-x86_64-setup.exe"
msi_file="$PACKAGES/norvanta-labels-agent-$VERSION-windows-x86_64.msi"
if [ -n "${AUTHENTICODE_PKCS12:-}" ] && [ ! -f "$AUTHENTICODE_PKCS12" ]; then
    echo "no code-signing certificate at AUTHENTICODE_PKCS12=$AUTHENTICODE_PKCS12" >&2
    exit 1
fi
rm -rf "$RELEASE"
mkdir -p "$RELEASE/latest"
files=("$run_file" "$deb_file")
win_name=""
msi_name=""
# Each Windows artefact is signed with Authenticode first, when a certificate is configured:
# Windows shows the publisher of a signed setup and of a signed MSI alike.
publish_windows() {  # <file>: prints the file to publish
    local file=$1
    if [ -n "${AUTHENTICODE_PKCS12:-}" ]; then
        authenticode=(osslsigncode sign -pkcs12 "$AUTHENTICODE_PKCS12" -h sha256
                      -n "Norvanta Labels Agent" -i "$RELEASE_BASE_URL")
        if [ -n "${AUTHENTICODE_PASSWORD_FILE:-}" ]; then
            authenticode+=(-readpass "$AUTHENTICODE_PASSWORD_FILE")
        fi
        if [ -n "${AUTHENTICODE_TIMESTAMP_URL:-}" ]; then
            authenticode+=(-ts "$AUTHENTICODE_TIMESTAMP_URL")
        fi
        "${authenticode[@]}" -in "$file" -out "$work/$(basename "$file")" >/dev/null
        echo "Authenticode: signed $(basename "$file")" >&2
        echo "$work/$(basename "$file")"
    else
        echo "Authenticode: skipped for $(basename "$file"), no code-signing certificate configured (AUTHENTICODE_PKCS12)" >&2
        echo "$file"
    fi
}
if [ -f "$win_file" ]; then
    files+=("$(publish_windows "$win_file")")
    win_name=$(basename "$win_file")
else
    echo "NOTE: no Windows setup in $PACKAGES" >&2
fi
if [ -f "$msi_file" ]; then
    files+=("$(publish_windows "$msi_file")")
    msi_name=$(basename "$msi_file")
else
    echo "NOTE: no Windows MSI in $PACKAGES" >&2
fi
[ -n "$win_name$msi_name" ] ||
    echo "NOTE: no Windows artefact; latest/windows-x86_64.json is not written" >&2
for file in "${files[@]}"; do
    cp "$file" "$RELEASE/"
    minisign -S -s "$MINISIGN_SECRET_KEY" -m "$RELEASE/$(basename "$file")" \
        -t "norvanta-label-agent-desktop $VERSION $(basename "$file")"
done

python3 - "$RELEASE" "$VERSION" "$RELEASE_BASE_URL" "$(basename "$run_file")" \
    "$(basename "$deb_file")" "${RELEASE_NOTES:-}" "$win_name" "$msi_name" <<'PY'
import base64, datetime, json, pathlib, sys, urllib.parse

release, version, base, run_name, deb_name, notes, win_name, msi_name = sys.argv[1:9]
release = pathlib.Path(release)

def entry(name):
    signature = (release / (name + ".minisig")).read_bytes()
    return {"url": base.rstrip("/") + "/" + urllib.parse.quote(name),
            "signature": base64.b64encode(signature).decode()}

def write(target, platforms):
    manifest = {
        "version": version,
        "notes": notes or f"Norvanta Labels Agent {version}",
        "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": platforms,
    }
    (release / "latest" / f"{target}.json").write_text(json.dumps(manifest, indent=2) + "\n")

write("linux-x86_64", {"linux-x86_64-run": entry(run_name), "linux-x86_64-deb": entry(deb_name)})
windows = {}
if win_name:
    # A setup's shell tries the key with its installer kind first, then the one without.
    windows["windows-x86_64-nsis"] = entry(win_name)
    windows["windows-x86_64"] = entry(win_name)
if msi_name:
    # An MSI install's shell tries its own key only: the setup would put a second, per-user
    # copy beside the per-machine one.
    windows["windows-x86_64-msi"] = entry(msi_name)
if windows:
    write("windows-x86_64", windows)
PY
echo "Release $VERSION in $RELEASE"
ls -1R "$RELEASE"
