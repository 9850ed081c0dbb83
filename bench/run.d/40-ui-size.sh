#!/usr/bin/env bash
# Served and Brotli-compressed sizes of the dashboard page's files.
# Usage: 40-ui-size.sh <build dir> (or the ui-dist folder itself).
set -euo pipefail
dist="${1:?usage: $0 <build dir>}"
[[ -d "$dist/ui-dist" ]] && dist="$dist/ui-dist"
if [[ ! -f "$dist/index.html" ]]; then
    echo "ui size: no page build in $dist"
    exit 0
fi
# The script's compressed budget is the page's own 9,751 bytes plus the DOM patch library's
# (morphdom, 2,115 bytes minified and compressed alone).
limit() {
    case "$1" in
    *.js) echo "35535 / 11866" ;;
    *.css) echo "8760 / -" ;;
    *) echo "- / -" ;;
    esac
}
echo "Dashboard page (bytes)"
printf '%-32s %9s %9s   %s\n' "file" "served" "brotli" "target served / brotli"
total_served=0
total_brotli=0
while IFS= read -r file; do
    served=$(stat -c %s "$file")
    brotli=$(brotli -c -q 11 "$file" | wc -c)
    total_served=$((total_served + served))
    total_brotli=$((total_brotli + brotli))
    printf '%-32s %9d %9d   %s\n' "${file#"$dist"/}" "$served" "$brotli" "$(limit "$file")"
done < <(find "$dist" -type f | sort)
printf '%-32s %9d %9d\n' "total" "$total_served" "$total_brotli"
