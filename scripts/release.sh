#!/usr/bin/env bash
# Signs the installers made by scripts/package.sh and writes the release manifest.
#
# Usage: MINISIGN_SECRET_KEY=<path> RELEASE_BASE_URL=https://<host>/<folder> \
#        [RELEASE_NOTES=<text>] scripts/release.sh [build-dir]
#
# Writes <build>/release/: both installers, their .minisig files, and
# latest/linux-x86_64.json with the platforms linux-x86_64-run and linux-x86_64-deb. Upload the
# installers under RELEASE_BASE_URL and the manifest under the endpoint's /latest/ path. The
# secret key never enters the repository; minisign asks for its password when it has one.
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
rm -rf "$RELEASE"
mkdir -p "$RELEASE/latest"
for file in "$run_file" "$deb_file"; do
    cp "$file" "$RELEASE/"
    minisign -S -s "$MINISIGN_SECRET_KEY" -m "$RELEASE/$(basename "$file")" \
        -t "norvanta-label-agent-desktop $VERSION $(basename "$file")"
done

python3 - "$RELEASE" "$VERSION" "$RELEASE_BASE_URL" "$(basename "$run_file")" \
    "$(basename "$deb_file")" "${RELEASE_NOTES:-}" <<'PY'
import base64, datetime, json, pathlib, sys, urllib.parse

release, version, base, run_name, deb_name, notes = sys.argv[1:7]
release = pathlib.Path(release)

def entry(name):
    signature = (release / (name + ".minisig")).read_bytes()
    return {"url": base.rstrip("/") + "/" + urllib.parse.quote(name),
            "signature": base64.b64encode(signature).decode()}

manifest = {
    "version": version,
    "notes": notes or f"Norvanta Labels Agent {version}",
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64-run": entry(run_name), "linux-x86_64-deb": entry(deb_name)},
}
(release / "latest" / "linux-x86_64.json").write_text(json.dumps(manifest, indent=2) + "\n")
PY
echo "Release $VERSION in $RELEASE"
ls -1R "$RELEASE"
