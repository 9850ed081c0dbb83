; The per-user Windows setup of Norvanta Labels Agent, built by make-windows-installer.sh:
;
;   makensis -DAPP_DIR=<dir> -DVERSION=<x.y.z> -DNUMERIC_VERSION=<a.b.c.d> -DOUTFILE=<setup.exe>
;            -DSHARED_HEADER=<src/config/windows_integration.h>
;            [-DWEBVIEW2_BOOTSTRAPPER=<MicrosoftEdgeWebview2Setup.exe>] installer.nsi
;
; It installs without administrator rights into %LOCALAPPDATA%\Programs\Norvanta Labels Agent\.
; Flags of its own (before /ARGS; NSIS itself adds /S, /NCRC and a last /D=<folder>):
;   /P        passive: the progress page only, closes by itself, asks nothing
;   /R        start the program after a successful install
;   /UPDATE   the updater runs this setup: after a failure, start the installed program again
;   /NOAUTOSTART  a first install does not start the program in the tray at sign-in
;   /ARGS     last; everything after it is passed to the program when the setup starts it
; Exit code 0 on success, 2 when the install failed (the previous files are then in place).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh

!ifndef APP_DIR | VERSION | NUMERIC_VERSION | OUTFILE | SHARED_HEADER
    !error "APP_DIR, VERSION, NUMERIC_VERSION, OUTFILE and SHARED_HEADER must be defined"
!endif

; The window class of a running shell and its quit message, as the shell's C++ code names them.
!searchparse /file "${SHARED_HEADER}" `kShellWindowClass[] = L"` SHELL_WINDOW_CLASS `";`
!searchparse /file "${SHARED_HEADER}" `kShellQuitMessage[] = L"` SHELL_QUIT_MESSAGE `";`

!define PRODUCT_NAME "Norvanta Labels Agent"
!define PUBLISHER "Norvanta"
!define IDENTIFIER "it.norvanta.labels.agent"
!define SHELL_EXE "norvanta-labels-agent.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
; Start at sign-in, in the tray. Windows' startup settings turn it off through StartupApproved.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; Side folders inside the program folder, so that every rename stays on one volume.
!define STAGING_DIR "$INSTDIR\~install-new"
!define BACKUP_DIR "$INSTDIR\~install-old"
!define QUIT_WAIT_MS 30000
; How long a rename or delete is tried again while another program (a virus scanner, the search
; indexer, the webview's processes just after the shell ended) holds a file for a moment.
!define HELD_WAIT_MS 10000
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_MISSING "${PRODUCT_NAME} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. Install it from https://go.microsoft.com/fwlink/p/?LinkId=2124703 and run this setup again."

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT_NAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${NUMERIC_VERSION}"
VIFileVersion "${NUMERIC_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=1033 "CompanyName" "norvanta"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright Norvanta"

Var Passive      ; 1 with /P
Var RunAfter     ; 1 with /R
Var Update       ; 1 with /UPDATE
Var NoAutostart  ; 1 with /NOAUTOSTART
Var FirstInstall ; 1 when no program was in the install folder
Var AppArgs      ; what follows /ARGS
Var Failure      ; the reason the install stopped, "" while all is well
Var Staging
Var Backup

Page directory SkipWhenPassive
Page instfiles
UninstPage instfiles

; ---------------------------------------------------------------------------------------------
; Running shells. Each shell process has one top-level window of the shared class; it answers the
; shared registered message by stopping the agent it owns and exiting. A running program file can
; be renamed on Windows, so the rename of the old files tells nothing about a shell that is still
; starting and has no window yet: the shells are found by their program file as well. Every shell
; window is asked, and the setup waits until every process of $INSTDIR\${SHELL_EXE} has ended,
; asking each again once it has its window, all within one limit. On return $0 is "" when no shell
; runs any more, else the reason.
!macro CLOSE_RUNNING_SHELLS PREFIX
; $0: how many processes run $INSTDIR\${SHELL_EXE}.
Function ${PREFIX}CountShellProcesses
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    Push $6
    Push $7
    Push $8
    StrCpy $0 0
    ; Room for 8192 process ids.
    System::Alloc 32768
    Pop $1
    System::Call 'kernel32::K32EnumProcesses(p r1, i 32768, *i .r2) i .r3'
    ${If} $3 <> 0
        IntOp $2 $2 / 4
        StrCpy $3 $1
        ${DoWhile} $2 > 0
            System::Call '*$3(i .r4)'
            IntPtrOp $3 $3 + 4
            IntOp $2 $2 - 1
            ; PROCESS_QUERY_LIMITED_INFORMATION: enough to read the program file's path.
            System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r4) p .r5'
            ${If} $5 P<> 0
                System::Call 'kernel32::QueryFullProcessImageNameW(p r5, i 0, w .r6, *i ${NSIS_MAX_STRLEN}) i .r7'
                System::Call 'kernel32::CloseHandle(p r5)'
                ; Paths compare without regard to case, as == does.
                ${If} $7 <> 0
                ${AndIf} $6 == "$INSTDIR\${SHELL_EXE}"
                    IntOp $0 $0 + 1
                ${EndIf}
            ${EndIf}
        ${Loop}
    ${EndIf}
    System::Free $1
    Pop $8
    Pop $7
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
FunctionEnd

Function ${PREFIX}CloseRunningShells
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    Push $6
    Push $7
    StrCpy $0 ""
    System::Call 'user32::RegisterWindowMessageW(w "${SHELL_QUIT_MESSAGE}") i .r5'
    System::Call 'kernel32::GetTickCount() i .r6'
    ${Do}
        ; Ask every shell window there is, so that a slow one does not hold up the others.
        StrCpy $1 0
        StrCpy $2 0
        ${Do}
            FindWindow $1 "${SHELL_WINDOW_CLASS}" "" 0 $1
            ${If} $1 = 0
                ${Break}
            ${EndIf}
            System::Call 'user32::PostMessageW(p r1, i r5, p 0, p 0) i'
            IntOp $2 $2 + 1
        ${Loop}
        ; A shell that is still starting has no window yet, but its process is there.
        Push $0
        Call ${PREFIX}CountShellProcesses
        StrCpy $7 $0
        Pop $0
        ${If} $2 = 0
        ${AndIf} $7 = 0
            ${Break}
        ${EndIf}
        System::Call 'kernel32::GetTickCount() i .r4'
        IntOp $4 $4 - $6
        IntOp $4 ${QUIT_WAIT_MS} - $4
        ${If} $4 <= 0
            StrCpy $0 "${PRODUCT_NAME} is still running and did not close within 30 seconds. Quit it from its icon in the notification area and run this setup again."
            ${Break}
        ${EndIf}
        ; Wait for the first window's process to end (its files are free then), then look again;
        ; without a window, look again shortly for the one that is starting.
        FindWindow $1 "${SHELL_WINDOW_CLASS}"
        ${If} $1 = 0
            Sleep 100
            ${Continue}
        ${EndIf}
        DetailPrint "Waiting for the running ${PRODUCT_NAME} to quit"
        System::Call 'user32::GetWindowThreadProcessId(p r1, *i .r2) i'
        ; SYNCHRONIZE: enough to wait for the process to end.
        System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r2) p .r3'
        ${If} $3 != 0
            System::Call 'kernel32::WaitForSingleObject(p r3, i r4) i'
            System::Call 'kernel32::CloseHandle(p r3)'
        ${Else}
            Sleep 250
        ${EndIf}
    ${Loop}
    Pop $7
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
FunctionEnd

; Removes the file or folder on the stack with everything in it (Push <path>, Call ...); the
; error flag is set when some of it is still there. While something is left it is tried again,
; with a growing pause, for up to ${HELD_WAIT_MS} ms: a virus scanner, the indexer or the webview's
; processes hold files for a moment.
Function ${PREFIX}RemoveWhenFree
    Exch $1
    Push $2
    Push $3
    StrCpy $2 50
    StrCpy $3 0
    ${Do}
        ${If} ${FileExists} "$1\*.*"
            RMDir /r "$1"
        ${Else}
            Delete "$1"
        ${EndIf}
        ${IfNot} ${FileExists} "$1"
            ${Break}
        ${EndIf}
        ${If} $3 >= ${HELD_WAIT_MS}
            ${Break}
        ${EndIf}
        Sleep $2
        IntOp $3 $3 + $2
        IntOp $2 $2 * 2
        ${If} $2 > 1000
            StrCpy $2 1000
        ${EndIf}
    ${Loop}
    ClearErrors
    ${If} ${FileExists} "$1"
        SetErrors
    ${EndIf}
    Pop $3
    Pop $2
    Pop $1
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_SHELLS ""
!insertmacro CLOSE_RUNNING_SHELLS "un."

; Renames the path pushed first to the one pushed second (Push <from>, Push <to>, Call ...); the
; error flag is set when it did not happen. A rename refused while the target does not exist is
; tried again, with a growing pause, for up to ${HELD_WAIT_MS} ms: a virus scanner or the indexer
; holds new files for a moment. A file that stays in use still fails, only later.
Function RenameWhenFree
    Exch $1
    Exch
    Exch $0
    Push $2
    Push $3
    Push $4
    StrCpy $2 50
    StrCpy $3 0
    StrCpy $4 0
    ${Do}
        ClearErrors
        Rename "$0" "$1"
        ${IfNot} ${Errors}
            StrCpy $4 1
            ${Break}
        ${EndIf}
        ${If} ${FileExists} "$1"
        ${OrIf} $3 >= ${HELD_WAIT_MS}
            ${Break}
        ${EndIf}
        Sleep $2
        IntOp $3 $3 + $2
        IntOp $2 $2 * 2
        ${If} $2 > 1000
            StrCpy $2 1000
        ${EndIf}
    ${Loop}
    ClearErrors
    ${If} $4 = 0
        SetErrors
    ${EndIf}
    Pop $4
    Pop $3
    Pop $2
    Pop $0
    Pop $1
FunctionEnd

; ---------------------------------------------------------------------------------------------
; Command line.

; Splits the parameters at a /ARGS token: $R1 gets the setup's own flags, $AppArgs the rest.
Function SplitParameters
    ${GetParameters} $R0
    StrLen $R3 $R0
    StrCpy $R2 0
    StrCpy $R1 $R0
    StrCpy $AppArgs ""
    ${DoWhile} $R2 < $R3
        StrCpy $R4 $R0 5 $R2
        ${If} $R4 == "/ARGS"
            IntOp $R5 $R2 - 1
            StrCpy $R6 $R0 1 $R5
            IntOp $R5 $R2 + 5
            StrCpy $R7 $R0 1 $R5
            ${If} $R2 = 0
            ${OrIf} $R6 == " "
                ${If} $R7 == ""
                ${OrIf} $R7 == " "
                    StrCpy $R1 $R0 $R2
                    IntOp $R5 $R5 + 1
                    StrCpy $AppArgs $R0 "" $R5
                    ${Break}
                ${EndIf}
            ${EndIf}
        ${EndIf}
        IntOp $R2 $R2 + 1
    ${Loop}
FunctionEnd

Function .onInit
    StrCpy $Passive 0
    StrCpy $RunAfter 0
    StrCpy $Update 0
    StrCpy $Failure ""
    Call SplitParameters
    ClearErrors
    ${GetOptions} $R1 "/P" $R2
    ${IfNot} ${Errors}
        StrCpy $Passive 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $R1 "/R" $R2
    ${IfNot} ${Errors}
        StrCpy $RunAfter 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $R1 "/UPDATE" $R2
    ${IfNot} ${Errors}
        StrCpy $Update 1
    ${EndIf}
    StrCpy $NoAutostart 0
    ClearErrors
    ${GetOptions} $R1 "/NOAUTOSTART" $R2
    ${IfNot} ${Errors}
        StrCpy $NoAutostart 1
    ${EndIf}
    ${If} $Passive = 1
        SetAutoClose true
    ${EndIf}
FunctionEnd

Function SkipWhenPassive
    ${If} $Passive = 1
        Abort
    ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------------------------
; Helpers of the install section.

Function StartShell
    ${If} ${FileExists} "$INSTDIR\${SHELL_EXE}"
        SetOutPath "$INSTDIR"
        Exec '"$INSTDIR\${SHELL_EXE}" $AppArgs'
        SetOutPath "$TEMP"
    ${EndIf}
FunctionEnd

; Ends a failed install: the previous files are in place. The updater's run gets its program back;
; the text is shown unless the setup runs silently, and no question is ever asked.
Function FailInstall
    DetailPrint "$Failure"
    ${If} $Update = 1
        Call StartShell
    ${EndIf}
    SetErrorLevel 2
    ${If} ${Silent}
        Quit
    ${EndIf}
    MessageBox MB_OK|MB_ICONSTOP "$Failure" /SD IDOK
    ${If} $Passive = 1
        Quit
    ${EndIf}
    Abort
FunctionEnd

Function WebView2Version
    ; $0: the runtime's version, or "" when none is registered (per user or per machine).
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
    ${EndIf}
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
    ${EndIf}
    ${If} $0 == "0.0.0.0"
        StrCpy $0 ""
    ${EndIf}
FunctionEnd

Function EnsureWebView2
    Call WebView2Version
    ${If} $0 != ""
        DetailPrint "Microsoft Edge WebView2 Runtime $0 is installed"
        Return
    ${EndIf}
!ifdef WEBVIEW2_BOOTSTRAPPER
    ; The bootstrapper ships inside this (signed) setup; nothing is downloaded and run unchecked.
    DetailPrint "Installing the Microsoft Edge WebView2 Runtime"
    InitPluginsDir
    SetOutPath "$PLUGINSDIR"
    File "/oname=$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" "${WEBVIEW2_BOOTSTRAPPER}"
    ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install' $1
    SetOutPath "$TEMP"
    Call WebView2Version
    ${If} $0 != ""
        DetailPrint "Microsoft Edge WebView2 Runtime $0 is installed"
        Return
    ${EndIf}
!endif
    StrCpy $Failure "${WEBVIEW2_MISSING}"
FunctionEnd

; The items of the program folder, each replaced whole.
!macro FOR_EACH_ITEM MACRO
    !insertmacro ${MACRO} "${SHELL_EXE}"
    !insertmacro ${MACRO} "WebView2Loader.dll"
    !insertmacro ${MACRO} "backend"
    !insertmacro ${MACRO} "uninstall.exe"
!macroend

!macro CHECK_STAGED ITEM
    ${If} $Failure == ""
    ${AndIfNot} ${FileExists} "$Staging\${ITEM}"
        StrCpy $Failure "Could not unpack ${ITEM} into $Staging."
    ${EndIf}
!macroend

; A file held open without delete sharing cannot be renamed: once it stays so past the wait of
; RenameWhenFree, that is where a replacement stops, before anything of the old installation is
; lost. (A running program can be renamed; CloseRunningShells has ended the shells before.)
!macro MOVE_ASIDE ITEM
    ${If} $Failure == ""
    ${AndIf} ${FileExists} "$INSTDIR\${ITEM}"
        Push "$INSTDIR\${ITEM}"
        Push "$Backup\${ITEM}"
        Call RenameWhenFree
        ${If} ${Errors}
            StrCpy $Failure "Could not replace $INSTDIR\${ITEM}: it is in use by another program. Close it and run this setup again."
        ${EndIf}
    ${EndIf}
!macroend

!macro MOVE_IN ITEM
    ${If} $Failure == ""
        Push "$Staging\${ITEM}"
        Push "$INSTDIR\${ITEM}"
        Call RenameWhenFree
        ${If} ${Errors}
            StrCpy $Failure "Could not put ${ITEM} into $INSTDIR."
        ${EndIf}
    ${EndIf}
!macroend

; Undoes MOVE_ASIDE and MOVE_IN: a new item goes back to staging, the old one back in place.
!macro ROLL_BACK ITEM
    ${If} ${FileExists} "$INSTDIR\${ITEM}"
    ${AndIfNot} ${FileExists} "$Staging\${ITEM}"
    ${AndIfNot} ${FileExists} "$Backup\${ITEM}"
        Push "$INSTDIR\${ITEM}"
        Push "$Staging\${ITEM}"
        Call RenameWhenFree
    ${EndIf}
    ${If} ${FileExists} "$Backup\${ITEM}"
        ${If} ${FileExists} "$INSTDIR\${ITEM}"
            Push "$INSTDIR\${ITEM}"
            Push "$Staging\${ITEM}"
            Call RenameWhenFree
        ${EndIf}
        Push "$Backup\${ITEM}"
        Push "$INSTDIR\${ITEM}"
        Call RenameWhenFree
    ${EndIf}
!macroend

; ---------------------------------------------------------------------------------------------
; Install.

Section "-Install"
    SetOutPath "$TEMP"
    StrCpy $Staging "${STAGING_DIR}"
    StrCpy $Backup "${BACKUP_DIR}"

    Call EnsureWebView2
    ${If} $Failure != ""
        Call FailInstall
    ${EndIf}

    Call CloseRunningShells
    ${If} $0 != ""
        StrCpy $Failure $0
        Call FailInstall
    ${EndIf}

    ; An install over an existing program (an update, or this setup run again) leaves the start at
    ; sign-in as the user left it.
    StrCpy $FirstInstall 1
    ${If} ${FileExists} "$INSTDIR\${SHELL_EXE}"
        StrCpy $FirstInstall 0
    ${EndIf}

    ; Unpack the whole new version beside the old one first.
    CreateDirectory "$INSTDIR"
    Push "$Staging"
    Call RemoveWhenFree
    ${If} ${FileExists} "$Staging"
        StrCpy $Failure "Could not clear $Staging: a file in it is in use."
        Call FailInstall
    ${EndIf}
    ; Old files that were still in use when the last install ended are left where they are; this
    ; install keeps its own backup beside them.
    RMDir /r "$Backup"
    ${If} ${FileExists} "$Backup"
        System::Call 'kernel32::GetTickCount() i .r0'
        StrCpy $Backup "${BACKUP_DIR}-$0"
    ${EndIf}
    CreateDirectory "$Backup"
    ; "try": a file that cannot be written is skipped without a question, and the check below
    ; turns that into a failure.
    SetOverwrite try
    ClearErrors
    SetOutPath "$Staging"
    File "${APP_DIR}\${SHELL_EXE}"
    File "${APP_DIR}\WebView2Loader.dll"
    File /r "${APP_DIR}\backend"
    WriteUninstaller "$Staging\uninstall.exe"
    SetOutPath "$TEMP"
    ${If} ${Errors}
        StrCpy $Failure "Could not unpack the program files into $Staging."
    ${EndIf}
    !insertmacro FOR_EACH_ITEM CHECK_STAGED
    ${If} $Failure != ""
        RMDir /r "$Staging"
        RMDir /r "$Backup"
        Call FailInstall
    ${EndIf}

    ; Swap item by item; any failure puts every old item back.
    !insertmacro FOR_EACH_ITEM MOVE_ASIDE
    !insertmacro FOR_EACH_ITEM MOVE_IN
    ${If} $Failure != ""
        !insertmacro FOR_EACH_ITEM ROLL_BACK
        RMDir /r "$Staging"
        RMDir /r "$Backup"
        Call FailInstall
    ${EndIf}
    ; The old files were just renamed: a scanner may be reading them for a moment.
    Push "$Staging"
    Call RemoveWhenFree
    Push "$Backup"
    Call RemoveWhenFree
    DetailPrint "Installed ${PRODUCT_NAME} ${VERSION} in $INSTDIR"

    ; The shortcut's working folder is the output folder when it is made: the program's own, so
    ; that the shell never starts in $TEMP.
    SetOutPath "$INSTDIR"
    ClearErrors
    CreateShortcut "${SHORTCUT}" "$INSTDIR\${SHELL_EXE}" "" "$INSTDIR\${SHELL_EXE}" 0
    ${If} ${Errors}
        DetailPrint "Could not create the Start menu shortcut ${SHORTCUT}"
    ${EndIf}
    SetOutPath "$TEMP"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${SHELL_EXE}",0'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${If} $FirstInstall = 1
    ${AndIf} $NoAutostart = 0
        WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT_NAME}" '"$INSTDIR\${SHELL_EXE}" --background'
    ${EndIf}
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

    ${If} $RunAfter = 1
        Call StartShell
    ${EndIf}
    SetErrorLevel 0
SectionEnd

; ---------------------------------------------------------------------------------------------
; Uninstall: the program folder and the webview's data go; the agent's install root
; %LOCALAPPDATA%\NorvantaAgent (its bundles, settings, jobs and logs) stays unless asked for with
; /REMOVEAGENTDATA or by answering the question of an interactive run.

Var RemoveAgentData

Function un.onInit
    StrCpy $RemoveAgentData 0
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/REMOVEAGENTDATA" $R1
    ${IfNot} ${Errors}
        StrCpy $RemoveAgentData 1
    ${ElseIfNot} ${Silent}
        MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove the agent's data (its settings, print jobs and logs) in $LOCALAPPDATA\NorvantaAgent?" /SD IDNO IDNO keep
        StrCpy $RemoveAgentData 1
        keep:
    ${EndIf}
FunctionEnd

Section "Uninstall"
    SetOutPath "$TEMP"
    Call un.CloseRunningShells
    ${If} $0 != ""
        DetailPrint "$0"
        SetErrorLevel 2
        MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
        Abort
    ${EndIf}

    ; The shells have ended, but a scanner or the webview's processes may hold their files for a
    ; moment longer.
    Push "$INSTDIR\${SHELL_EXE}"
    Call un.RemoveWhenFree
    Push "$INSTDIR\WebView2Loader.dll"
    Call un.RemoveWhenFree
    Push "$INSTDIR\backend"
    Call un.RemoveWhenFree
    RMDir /r "$INSTDIR\~install-new"
    FindFirst $1 $2 "$INSTDIR\~install-old*"
    ${DoWhile} $2 != ""
        RMDir /r "$INSTDIR\$2"
        FindNext $1 $2
    ${Loop}
    FindClose $1
    ${If} ${FileExists} "$INSTDIR\${SHELL_EXE}"
    ${OrIf} ${FileExists} "$INSTDIR\backend"
        StrCpy $0 "Could not remove every file of $INSTDIR: one is in use. Close it and uninstall again."
        DetailPrint "$0"
        SetErrorLevel 2
        MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
        Abort
    ${EndIf}
    Delete "$INSTDIR\uninstall.exe"
    ; Only an empty folder goes: whatever else was put in it is not ours to delete.
    RMDir "$INSTDIR"
    Delete "${SHORTCUT}"
    ; The webview's processes hold files here for a few seconds after the shell has ended.
    Push "$LOCALAPPDATA\${IDENTIFIER}"
    Call un.RemoveWhenFree
    ${If} ${FileExists} "$LOCALAPPDATA\${IDENTIFIER}"
        DetailPrint "Could not remove every file of $LOCALAPPDATA\${IDENTIFIER}: one is in use."
    ${EndIf}
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT_NAME}"
    DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${PRODUCT_NAME}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${If} $RemoveAgentData = 1
        RMDir /r "$LOCALAPPDATA\NorvantaAgent"
    ${EndIf}
SectionEnd
