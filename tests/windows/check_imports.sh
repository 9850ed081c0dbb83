#!/usr/bin/env bash
# Fails when a Windows executable imports a DLL that Windows itself does not provide. Every .exe
# is linked statically: an agent copied alone into the install root must start there, and Wine
# would hide a missing MinGW runtime DLL (libstdc++, libgcc, libwinpthread) that a real machine
# lacks.
#   check_imports.sh <objdump> <exe>...
# NORVANTA_ALLOW_EXTRA_DLLS names more allowed DLLs; NORVANTA_ALLOWED_DLLS replaces the list
# (the check's own test uses it to show that a DLL off the list fails).
set -euo pipefail
objdump=$1
shift
# The system DLLs the programs may use, in lower case.
allowed=" ${NORVANTA_ALLOWED_DLLS:-kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll ole32.dll oleaut32.dll
          shlwapi.dll ws2_32.dll msvcrt.dll crypt32.dll bcrypt.dll winhttp.dll winspool.drv
          comctl32.dll uxtheme.dll dwmapi.dll version.dll userenv.dll ntdll.dll iphlpapi.dll}
          ${NORVANTA_ALLOW_EXTRA_DLLS:-} "
status=0
for exe in "$@"; do
    mapfile -t dlls < <("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p')
    if ((${#dlls[@]} == 0)); then
        echo "FAIL $exe: no import table found" >&2
        status=1
        continue
    fi
    for dll in "${dlls[@]}"; do
        lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
        if [[ " $(echo $allowed) " != *" $lower "* ]]; then
            echo "FAIL $(basename "$exe") imports $dll, which Windows does not provide" >&2
            status=1
        fi
    done
    echo "$(basename "$exe"): ${dlls[*]}"
done
exit $status
