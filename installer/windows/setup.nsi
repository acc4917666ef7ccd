; Setup program of the Tovrin Print Agent: installs the agent, registered as
; the service TovrinPrintAgent, and the tray program; upgrades an installed
; copy in place and removes it again. Built by package.sh:
;   makensis -DVERSION=x.y.z -DSTAGE=<signed exes> -DOUTFILE=<setup.exe>
;            -DICON=<icon> -DSIGN=<command that signs the file given last> setup.nsi
; The README's "Installing" section lists the switches and exit codes.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!macro REQUIRE name
  !ifndef ${name}
    !error "${name} must be defined (see package.sh)"
  !endif
!macroend
!insertmacro REQUIRE VERSION
!insertmacro REQUIRE STAGE
!insertmacro REQUIRE OUTFILE
!insertmacro REQUIRE ICON
!insertmacro REQUIRE SIGN

!define PRODUCT "Tovrin Print Agent"
!define PUBLISHER "Tovrin"
!define SERVICE "TovrinPrintAgent"
!define AGENT "tovrin-print-agent.exe"
!define TRAY "tovrin-print-tray.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TovrinPrintAgent"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "TovrinPrintTray"
; During an upgrade the installed files wait here until the new version runs.
!define BACKUP "previous-version"

; Exit codes; 1 (cancelled by the user) and 2 (aborted) are NSIS's own.
!define EXIT_NOT_ADMIN 3     ; not run with administrator rights
!define EXIT_BUSY 4          ; another setup program is running
!define EXIT_SERVICE_STOP 5  ; the running service did not stop; nothing was changed
!define EXIT_FILES 6         ; a program file could not be replaced or removed
!define EXIT_SERVICE 7       ; the new service could not be registered or started
!define EXIT_ROLLBACK 8      ; and the previous version could not be put back either

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tovrin\Print Agent"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

; Sign the setup program and the uninstaller it carries (the programs are
; signed before they are packed).
!finalize '${SIGN} "%1"' = 0
!uninstfinalize '${SIGN} "%1"' = 0

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipDirectoryOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright Tovrin"

Var Installed  ; the folder of the installed copy found at start, or ""
Var Upgrade    ; 1 when program files are already in $INSTDIR

; ---- shared by the setup program and the uninstaller ---------------------------

!macro LOG UN text
  Push "${text}"
  Call ${UN}Log
!macroend
!define Log '!insertmacro LOG ""'
!define unLog '!insertmacro LOG "un."'

; Ends the setup with an exit code (a number or a variable): logged, shown
; in interactive mode, and the rest of the work skipped.
!macro FAIL UN code text
  !insertmacro LOG "${UN}" "${text}"
  SetErrorLevel ${code}
  ${IfNot} ${Silent}
    MessageBox MB_ICONSTOP|MB_OK "${text}"
  ${EndIf}
  Abort
!macroend
!define Fail '!insertmacro FAIL ""'
!define unFail '!insertmacro FAIL "un."'

!macro SHARED UN
; Log appends the text on the stack to setup.log in the data directory (a
; silent setup shows nothing else) and to the details list.
Function ${UN}Log
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  DetailPrint "$0"
  CreateDirectory "$APPDATA\Tovrin\PrintAgent"
  ClearErrors
  FileOpen $1 "$APPDATA\Tovrin\PrintAgent\setup.log" a
  ${IfNot} ${Errors}
    FileSeek $1 0 END
    ${GetTime} "" "L" $2 $3 $4 $5 $6 $7 $8
    FileWrite $1 "[$4-$3-$2 $6:$7:$8] setup ${VERSION}: $0$\r$\n"
    FileClose $1
  ${EndIf}
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Init: the 64-bit registry, machine-wide folders, administrator rights.
Function ${UN}Init
  SetRegView 64
  SetShellVarContext all
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    SetErrorLevel ${EXIT_NOT_ADMIN}
    ${IfNot} ${Silent}
      MessageBox MB_ICONSTOP|MB_OK "${PRODUCT}: run this program as an administrator."
    ${EndIf}
    Quit
  ${EndIf}
FunctionEnd

; StopService asks the service to stop and waits until its process has ended
; and the service manager reports it stopped: the stop request returns at
; once, while the service drains print jobs for up to 20 s. A process still
; there after 60 s is ended. Pushes 1 when the service is stopped (or not
; installed), 0 when it still runs.
Function ${UN}StopService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $6 1
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r0'  ; connect
  ${If} $0 P<> 0
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x24) p .r1'  ; stop, query status
    ${If} $1 P<> 0
      System::Alloc 36  ; SERVICE_STATUS_PROCESS
      Pop $2
      StrCpy $5 0
      System::Call 'advapi32::QueryServiceStatusEx(p r1, i 0, p r2, i 36, *i .r3) i .r4'
      ${If} $4 <> 0
        System::Call '*$2(i, i, i, i, i, i, i, i .r3)'  ; dwProcessId
        ${If} $3 <> 0
          System::Call 'kernel32::OpenProcess(i 0x00100001, i 0, i r3) p .r5'  ; synchronize, terminate
        ${EndIf}
      ${EndIf}
      System::Call 'advapi32::ControlService(p r1, i 1, p r2) i'
      ${If} $5 P<> 0
        System::Call 'kernel32::WaitForSingleObject(p r5, i 60000) i .r3'
        ${If} $3 <> 0
          !insertmacro LOG "${UN}" "the service did not stop within 60 s: ending its process"
          System::Call 'kernel32::TerminateProcess(p r5, i 1)'
          System::Call 'kernel32::WaitForSingleObject(p r5, i 10000) i .r3'
          ${If} $3 <> 0
            StrCpy $6 0
          ${EndIf}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r5)'
      ${EndIf}
      ${If} $6 = 1
        StrCpy $3 0
        ${Do}
          System::Call 'advapi32::QueryServiceStatusEx(p r1, i 0, p r2, i 36, *i .r4) i .r4'
          ${If} $4 = 0
            ${Break}  ; gone
          ${EndIf}
          System::Call '*$2(i, i .r4)'  ; dwCurrentState
          ${If} $4 = 1
            ${Break}  ; stopped
          ${EndIf}
          IntOp $3 $3 + 1
          ${If} $3 >= 150
            StrCpy $6 0
            ${Break}
          ${EndIf}
          Sleep 200
        ${Loop}
      ${EndIf}
      System::Free $2
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  StrCpy $0 $6
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; EndTrays ends the tray program in every session; it comes back at the next
; logon (the Run entry).
Function ${UN}EndTrays
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${TRAY}'
  Pop $0
FunctionEnd
!macroend
!insertmacro SHARED ""
!insertmacro SHARED "un."

; Retries an operation on a program file for up to 5 s (a tray that was just
; ended may still hold its file). Sets $R7 to 1 when it succeeded, else 0
; (testing the error flag clears it, so the flag can't carry the outcome).
!macro RETRY operation
  Push $9
  StrCpy $R7 0
  StrCpy $9 0
  ${Do}
    ClearErrors
    ${operation}
    ${IfNot} ${Errors}
      StrCpy $R7 1
      ${Break}
    ${EndIf}
    IntOp $9 $9 + 1
    ${If} $9 >= 20
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
  Pop $9
!macroend

; ---- setup ----------------------------------------------------------------------

Function .onInit
  Call Init
  ; One setup at a time (an administrator's and the updater's, for instance).
  System::Call 'kernel32::CreateMutexW(p 0, i 1, w "Global\TovrinPrintAgentSetup") p .r0 ?e'
  Pop $1
  ${If} $1 = 183  ; already exists
    SetErrorLevel ${EXIT_BUSY}
    ${IfNot} ${Silent}
      MessageBox MB_ICONSTOP|MB_OK "Another ${PRODUCT} setup is running."
    ${EndIf}
    Quit
  ${EndIf}
  ; An installed copy is upgraded where it is.
  ReadRegStr $Installed HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $Installed != ""
  ${AndIf} ${FileExists} "$Installed\${AGENT}"
    StrCpy $INSTDIR $Installed
  ${Else}
    StrCpy $Installed ""
  ${EndIf}
FunctionEnd

Function SkipDirectoryOnUpgrade
  ${If} $Installed != ""
    Abort
  ${EndIf}
FunctionEnd

!macro MOVE_ASIDE name
  ${If} ${FileExists} "$INSTDIR\${name}"
    !insertmacro RETRY 'Rename "$INSTDIR\${name}" "$INSTDIR\${BACKUP}\${name}"'
    ${If} $R7 = 0
      ${Log} "cannot move $INSTDIR\${name} aside: it is in use"
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
!macroend

; MoveAside moves the installed programs into the backup folder, stopping at
; the first that can't be moved. Pushes 1 when all were moved, else 0.
Function MoveAside
  Push $0
  StrCpy $0 1
  RMDir /r "$INSTDIR\${BACKUP}"
  CreateDirectory "$INSTDIR\${BACKUP}"
  !insertmacro MOVE_ASIDE "${AGENT}"
  ${If} $0 = 1
    !insertmacro MOVE_ASIDE "${TRAY}"
  ${EndIf}
  ${If} $0 = 1
    !insertmacro MOVE_ASIDE "${UNINSTALLER}"
  ${EndIf}
  Exch $0
FunctionEnd

!macro PUT_BACK name
  ${If} ${FileExists} "$INSTDIR\${BACKUP}\${name}"
    !insertmacro RETRY 'Delete "$INSTDIR\${name}"'
    ClearErrors
    Rename "$INSTDIR\${BACKUP}\${name}" "$INSTDIR\${name}"
    ${If} ${Errors}
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
!macroend

; PutBack replaces new files by the ones moved aside. Pushes 1, or 0 when one
; could not be put back.
Function PutBack
  Push $0
  StrCpy $0 1
  !insertmacro PUT_BACK "${AGENT}"
  !insertmacro PUT_BACK "${TRAY}"
  !insertmacro PUT_BACK "${UNINSTALLER}"
  ${If} $0 = 1
    RMDir /r "$INSTDIR\${BACKUP}"
  ${EndIf}
  Exch $0
FunctionEnd

Function WriteRegistration
  WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${TRAY}"'
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${AGENT},0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
FunctionEnd

Section "-Install"
  SetOutPath "$INSTDIR"
  StrCpy $Upgrade 0
  ${If} ${FileExists} "$INSTDIR\${AGENT}"
  ${OrIf} ${FileExists} "$INSTDIR\${TRAY}"
    StrCpy $Upgrade 1
  ${EndIf}
  ${If} $Upgrade = 1
    ${Log} "upgrading the copy in $INSTDIR"
    Call StopService
    Pop $0
    ${If} $0 <> 1
      ${Fail} ${EXIT_SERVICE_STOP} "The ${PRODUCT} service did not stop; nothing was changed."
    ${EndIf}
    Call EndTrays
    Call MoveAside
    Pop $0
    ${If} $0 <> 1
      StrCpy $R9 ${EXIT_FILES}
      StrCpy $R8 "A program file is in use and could not be replaced."
      Goto rollback
    ${EndIf}
  ${Else}
    ${Log} "installing into $INSTDIR"
  ${EndIf}

  ; Silently NSIS skips a file it can't write: the error flag tells.
  StrCpy $R9 ${EXIT_FILES}
  StrCpy $R8 "A program file could not be written."
  ClearErrors
  File "${STAGE}\${AGENT}"
  IfErrors rollback
  File "${STAGE}\${TRAY}"
  IfErrors rollback
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  IfErrors rollback

  nsExec::ExecToLog '"$INSTDIR\${AGENT}" install-service'
  Pop $0
  ${If} $0 != 0
    StrCpy $R9 ${EXIT_SERVICE}
    StrCpy $R8 "The ${PRODUCT} service could not be registered and started (install-service: $0)."
    Goto rollback
  ${EndIf}

  Call WriteRegistration
  RMDir /r "$INSTDIR\${BACKUP}"
  ${Log} "installed ${PRODUCT} ${VERSION} in $INSTDIR"
  ${IfNot} ${Silent}
    Exec '"$INSTDIR\${TRAY}"'
  ${EndIf}
  Return

rollback:
  ${Log} "$R8 Putting the previous state back."
  ; Whatever the new programs started goes first.
  Call StopService
  Pop $0
  ${If} $Upgrade = 1
    Call PutBack
    Pop $0
    ${If} $0 = 1
      nsExec::ExecToLog '"$INSTDIR\${AGENT}" install-service'
      Pop $0
      ${If} $0 != 0
        StrCpy $0 0
      ${Else}
        StrCpy $0 1
      ${EndIf}
    ${EndIf}
    ${If} $0 <> 1
      StrCpy $R9 ${EXIT_ROLLBACK}
      StrCpy $R8 "$R8 The previous version could not be put back: run the setup again."
    ${Else}
      StrCpy $R8 "$R8 The previous version runs again."
      ${IfNot} ${Silent}
        Exec '"$INSTDIR\${TRAY}"'
      ${EndIf}
    ${EndIf}
  ${Else}
    ${If} ${FileExists} "$INSTDIR\${AGENT}"
      nsExec::ExecToLog '"$INSTDIR\${AGENT}" uninstall-service'
      Pop $0
      Call StopService
      Pop $0
    ${EndIf}
    Delete "$INSTDIR\${AGENT}"
    Delete "$INSTDIR\${TRAY}"
    Delete "$INSTDIR\${UNINSTALLER}"
    SetOutPath "$TEMP"
    RMDir "$INSTDIR"
    RMDir "$PROGRAMFILES64\Tovrin"
    StrCpy $R8 "$R8 Nothing was installed."
  ${EndIf}
  ${Fail} $R9 "$R8"
SectionEnd

; ---- uninstaller ----------------------------------------------------------------

Function un.onInit
  Call un.Init
FunctionEnd

Section "Uninstall"
  ${unLog} "removing the copy in $INSTDIR"
  Call un.StopService
  Pop $0
  ${If} $0 <> 1
    ${unFail} ${EXIT_SERVICE_STOP} "The ${PRODUCT} service did not stop; nothing was removed."
  ${EndIf}
  nsExec::ExecToLog '"$INSTDIR\${AGENT}" uninstall-service'
  Pop $0
  Call un.EndTrays
  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"

  StrCpy $1 ""
  !insertmacro RETRY 'Delete "$INSTDIR\${AGENT}"'
  ${If} $R7 = 0
    StrCpy $1 "$1 ${AGENT}"
  ${EndIf}
  !insertmacro RETRY 'Delete "$INSTDIR\${TRAY}"'
  ${If} $R7 = 0
    StrCpy $1 "$1 ${TRAY}"
  ${EndIf}
  ${If} $1 != ""
    ; The Add/Remove entry stays, so that the removal can be run again.
    ${unFail} ${EXIT_FILES} "Could not remove$1 from $INSTDIR (in use)."
  ${EndIf}
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir /r "$INSTDIR\${BACKUP}"
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
  RMDir "$PROGRAMFILES64\Tovrin"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ${unLog} "removed ${PRODUCT}; settings and logs stay in $APPDATA\Tovrin\PrintAgent"
SectionEnd
