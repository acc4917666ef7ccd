; Setup program of the Tovrin Print Agent: installs the agent, registered as
; the service TovrinPrintAgent, and the tray program; upgrades an installed
; copy in place and removes it again. Built by package.sh:
;   makensis -DVERSION=x.y.z -DSTAGE=<signed exes> -DOUTFILE=<setup.exe>
;            -DICON=<icon> -DSIGN=<command that signs the file given last>
;            -DUNFINALIZE=<command that gives the uninstaller given last its
;                          own identity, signs it and keeps a copy> setup.nsi
; The README's "Installing" section lists the switches and exit codes.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"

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
!insertmacro REQUIRE UNFINALIZE

!define PRODUCT "Tovrin Print Agent"
!define PUBLISHER "Tovrin"
!define SERVICE "TovrinPrintAgent"
!define AGENT "tovrin-print-agent.exe"
!define TRAY "tovrin-print-tray.exe"
!define UNINSTALLER "uninstall.exe"
; The Group Policy template, in a folder of the installation (the programs'
; rollback doesn't cover it: it is only read by administrators' tools).
!define POLICY "policy"
!define ADMX "tovrin-print-agent.admx"
!define ADML "en-US\tovrin-print-agent.adml"
!macro REMOVE_TEMPLATE
  Delete "$INSTDIR\${POLICY}\${ADML}"
  RMDir "$INSTDIR\${POLICY}\en-US"
  Delete "$INSTDIR\${POLICY}\${ADMX}"
  RMDir "$INSTDIR\${POLICY}"
!macroend
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TovrinPrintAgent"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "TovrinPrintTray"
; During an upgrade the installed files wait here until the new version runs.
!define BACKUP "previous-version"
; The data directory (machine-wide: SetShellVarContext all).
!define DATA_PARENT "$APPDATA\Tovrin"
!define DATA_DIR "$APPDATA\Tovrin\PrintAgent"
; Owner Administrators; SYSTEM and Administrators full control, Users read and
; execute, inherited by everything inside; nothing inherited from above. The
; agent gives its data directory the same (internal/base/acl.h).
!define PROTECTED_SDDL "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
!define SID_SYSTEM "S-1-5-18"
!define SID_ADMINISTRATORS "S-1-5-32-544"
!define SID_TRUSTED_INSTALLER "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
!define FILE_ATTRIBUTE_REPARSE_POINT 0x400

; Exit codes; 1 (cancelled by the user) and 2 (aborted) are NSIS's own.
!define EXIT_NOT_ADMIN 3     ; not run with administrator rights
!define EXIT_BUSY 4          ; another setup program is running
!define EXIT_SERVICE_STOP 5  ; the running service did not stop; nothing was changed
!define EXIT_FILES 6         ; a program file could not be replaced or removed
!define EXIT_SERVICE 7       ; the new service could not be registered or started
!define EXIT_ROLLBACK 8      ; and the previous version could not be put back either
!define EXIT_DOWNGRADE 9     ; a newer version is installed; nothing was changed

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tovrin\Print Agent"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

; Sign the setup program and the uninstaller it carries (the programs are
; signed before they are packed). The uninstaller first gets a description of
; its own: it carries the setup program's version resource, and the agent's
; updater starts only a file that describes itself as the setup program.
!finalize '${SIGN} "%1"' = 0
!uninstfinalize '${UNFINALIZE} "%1"' = 0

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
Var Self       ; the SID of this process's user
Var DataReady  ; 1 once the data directory is protected: setup.log may be written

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
  Push $9
  DetailPrint "$0"
  ${If} $DataReady = 1
    ; Never through a link, and never into a file that somebody else made
    ; before the folder was protected ($9: what to log about it; $1: 1 when
    ; the log may be opened). A link goes (removing it removes the link, not
    ; what it points to) and a new log starts. Another's file stays as it
    ; is, unwritten: a link that the system does not report as one (Wine's
    ; view of a Unix link) reads as its target's owner, and removing or
    ; renaming it would act on the target. The agent makes it the
    ; Administrators' at its next start.
    StrCpy $9 ""
    StrCpy $1 1
    Push "${DATA_DIR}\setup.log"
    Call ${UN}PlantedEntry
    Pop $2
    ${If} $2 == "is a link"
      System::Call 'kernel32::DeleteFileW(w "${DATA_DIR}\setup.log") i .r1'
      ${If} $1 = 0
        System::Call 'kernel32::RemoveDirectoryW(w "${DATA_DIR}\setup.log") i .r1'
      ${EndIf}
      ${If} $1 <> 0
        StrCpy $9 "setup.log was a link: removed it and started a new log"
      ${EndIf}
    ${ElseIf} $2 != ""
      StrCpy $1 0
    ${EndIf}
    ${If} $1 = 0
      DetailPrint "setup.log $2: the log is not written"
    ${EndIf}
    ${If} $1 <> 0
      ClearErrors
      FileOpen $1 "${DATA_DIR}\setup.log" a
      ${IfNot} ${Errors}
        FileSeek $1 0 END
        ${GetTime} "" "L" $2 $3 $4 $5 $6 $7 $8
        ${If} $9 != ""
          FileWrite $1 "[$4-$3-$2 $6:$7:$8] setup ${VERSION}: $9$\r$\n"
        ${EndIf}
        FileWrite $1 "[$4-$3-$2 $6:$7:$8] setup ${VERSION}: $0$\r$\n"
        FileClose $1
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $9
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

; SidText pushes the text form ("S-1-5-18") of the SID whose address is on
; the stack, or "".
Function ${UN}SidText
  Exch $0
  Push $1
  StrCpy $1 0
  System::Call 'advapi32::ConvertSidToStringSidW(p r0, *p .r1) i .r0'
  ${If} $0 <> 0
  ${AndIf} $1 P<> 0
    System::Call '*$1(&w${NSIS_MAX_STRLEN} .r0)'
    System::Call 'kernel32::LocalFree(p r1)'
  ${Else}
    StrCpy $0 ""
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; PlantedEntry looks at the file or folder on the stack without following a
; link; pushes why it can't be trusted ("is a link", "belongs to <SID>"), or
; "" when it is missing or made by SYSTEM, the Administrators,
; TrustedInstaller or this process's user.
Function ${UN}PlantedEntry
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  ; read control; backup semantics (folders too), the link itself
  System::Call 'kernel32::CreateFileW(w r0, i 0x20000, i 7, p 0, i 3, i 0x02200000, p 0) p .r1'
  StrCpy $0 ""
  ${If} $1 P<> -1
    System::Alloc 52  ; BY_HANDLE_FILE_INFORMATION
    Pop $2
    System::Call 'kernel32::GetFileInformationByHandle(p r1, p r2) i .r3'
    System::Call '*$2(i .r4)'  ; dwFileAttributes
    System::Free $2
    IntOp $4 $4 & ${FILE_ATTRIBUTE_REPARSE_POINT}
    ${If} $3 = 0
      StrCpy $0 "cannot be inspected"
    ${ElseIf} $4 <> 0
      StrCpy $0 "is a link"
    ${Else}
      System::Call 'advapi32::GetSecurityInfo(p r1, i 1, i 1, *p .r3, p 0, p 0, p 0, *p .r4) i .r2'  ; file, owner
      ${If} $2 <> 0
        StrCpy $0 "cannot be inspected"
      ${Else}
        Push $3
        Call ${UN}SidText
        Pop $3
        System::Call 'kernel32::LocalFree(p r4)'
        ${If} $3 != "${SID_SYSTEM}"
        ${AndIf} $3 != "${SID_ADMINISTRATORS}"
        ${AndIf} $3 != "${SID_TRUSTED_INSTALLER}"
        ${AndIf} $3 != $Self
          StrCpy $0 "belongs to $3"
        ${EndIf}
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; ProtectFolder gives the folder on the stack the protected descriptor: a
; missing folder is created with it, an existing one gets it (and so does
; what inside inherits). Below the stack's path, "adopt" or "keep" says what
; to do with an existing folder that belongs to somebody else than SYSTEM,
; the Administrators, TrustedInstaller or this process's user: take it over,
; or leave it alone. A link is never followed nor changed. Pushes 1 when the
; folder is protected, else the reason.
Function ${UN}ProtectFolder
  Exch $0  ; path
  Exch
  Exch $1  ; adopt or keep
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $2 0
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${PROTECTED_SDDL}", i 1, *p .r2, p 0) i .r3'
  ${If} $3 = 0
  ${OrIf} $2 P= 0
    StrCpy $0 "cannot build its security descriptor"
    Goto done
  ${EndIf}
  System::Call 'kernel32::GetFileAttributesW(w r0) i .r3'
  ${If} $3 = -1
    ; SECURITY_ATTRIBUTES: length, (padding), descriptor, inherit handle
    System::Call '*(i 24, i 0, p r2, i 0, i 0) p .r4'
    System::Call 'kernel32::CreateDirectoryW(w r0, p r4) i .r3 ?e'
    Pop $5
    System::Free $4
    ${If} $3 = 0
    ${AndIf} $5 <> 183  ; made meanwhile: looked at below
      StrCpy $0 "cannot create it (error $5)"
      Goto done
    ${EndIf}
  ${EndIf}
  Push $0
  Call ${UN}PlantedEntry
  Pop $4
  StrCpy $5 0  ; 1: leave it alone
  ${If} $4 == "is a link"
  ${OrIf} $4 == "cannot be inspected"
    StrCpy $5 1
  ${ElseIf} $4 != ""
  ${AndIf} $1 != "adopt"
    StrCpy $5 1
  ${EndIf}
  ${If} $5 = 1
    StrCpy $0 "it $4"
    Goto done
  ${EndIf}
  ; Through a handle of the folder itself (read control, write DAC, write
  ; owner; backup semantics, the link itself): nothing in between can swap it.
  System::Call 'kernel32::CreateFileW(w r0, i 0xE0000, i 7, p 0, i 3, i 0x02200000, p 0) p .r3 ?e'
  Pop $5
  ${If} $3 P= -1
    StrCpy $0 "cannot open it (error $5)"
    Goto done
  ${EndIf}
  System::Call 'advapi32::GetSecurityDescriptorOwner(p r2, *p .r4, *i .r6) i'
  System::Call 'advapi32::GetSecurityDescriptorDacl(p r2, *i .r6, *p .r5, *i .r6) i'
  ; owner, DACL, protected DACL
  System::Call 'advapi32::SetSecurityInfo(p r3, i 1, i 0x80000005, p r4, p 0, p r5, p 0) i .r6'
  System::Call 'kernel32::CloseHandle(p r3)'
  ${If} $6 <> 0
    StrCpy $0 "cannot set its permissions (error $6)"
    Goto done
  ${EndIf}
  StrCpy $0 1
done:
  ${If} $2 P<> 0
    System::Call 'kernel32::LocalFree(p r2)'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; PrepareDataDir protects the data directory and the Tovrin folder above it
; before anything is written there; setup.log is written only when both are
; protected. A folder that somebody else made is left alone: the agent moves
; such a tree aside at its next start (install-service runs it).
Function ${UN}PrepareDataDir
  Push $0
  StrCpy $DataReady 0
  Push "keep"
  Push "${DATA_PARENT}"
  Call ${UN}ProtectFolder
  Pop $0
  ${If} $0 == 1
    Push "keep"
    Push "${DATA_DIR}"
    Call ${UN}ProtectFolder
    Pop $0
    ${If} $0 == 1
      StrCpy $DataReady 1
    ${Else}
      DetailPrint "not writing setup.log: ${DATA_DIR}: $0"
    ${EndIf}
  ${Else}
    DetailPrint "not writing setup.log: ${DATA_PARENT}: $0"
  ${EndIf}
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
  ; TOKEN_USER starts with the address of the user's SID.
  StrCpy $Self ""
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r0) i .r1'  ; query
  ${If} $1 <> 0
    System::Alloc 256
    Pop $1
    System::Call 'advapi32::GetTokenInformation(p r0, i 1, p r1, i 256, *i .r2) i .r2'  ; TokenUser
    ${If} $2 <> 0
      System::Call '*$1(p .r2)'
      Push $2
      Call ${UN}SidText
      Pop $Self
    ${EndIf}
    System::Free $1
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  Call ${UN}PrepareDataDir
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
      ; A service that is still starting refuses the stop request (a setup
      ; run right after another one finds it so): wait for it to run or stop,
      ; for at most 30 s, before asking.
      StrCpy $3 0
      ${Do}
        System::Call 'advapi32::QueryServiceStatusEx(p r1, i 0, p r2, i 36, *i .r4) i .r4'
        ${If} $4 = 0
          ${Break}
        ${EndIf}
        System::Call '*$2(i, i .r4)'  ; dwCurrentState
        ${If} $4 <> 2  ; SERVICE_START_PENDING
          ${Break}
        ${EndIf}
        IntOp $3 $3 + 1
        ${If} $3 >= 150
          ${Break}
        ${EndIf}
        Sleep 200
      ${Loop}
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
    Call RefuseDowngrade
  ${Else}
    StrCpy $Installed ""
  ${EndIf}
FunctionEnd

; RefuseDowngrade ends the setup when the installed version is newer than
; this one: a silent downgrade would bring back what the newer version
; fixed. /ALLOWDOWNGRADE lets an administrator do it; run by hand, the setup
; asks. The same version installs again (a repair).
Function RefuseDowngrade
  ReadRegStr $0 HKLM "${UNINST_KEY}" "DisplayVersion"
  ${If} $0 == ""
    Return
  ${EndIf}
  ${VersionCompare} "$0" "${VERSION}" $1  ; 1: the installed one is newer
  ${If} $1 <> 1
    Return
  ${EndIf}
  ${GetParameters} $2
  ClearErrors
  ${GetOptions} "$2" "/ALLOWDOWNGRADE" $3
  ${IfNot} ${Errors}
    ${Log} "replacing the newer version $0 by ${VERSION} (/ALLOWDOWNGRADE)"
    Return
  ${EndIf}
  ${IfNot} ${Silent}
    MessageBox MB_ICONEXCLAMATION|MB_YESNO|MB_DEFBUTTON2 "${PRODUCT} $0 is installed, newer than this version (${VERSION}). Replace it by the older version?" IDNO refuse
    ${Log} "replacing the newer version $0 by ${VERSION} (confirmed)"
    Return
  ${EndIf}
refuse:
  ${Log} "refusing to replace the newer version $0 by ${VERSION}; nothing was changed (/ALLOWDOWNGRADE allows it)"
  SetErrorLevel ${EXIT_DOWNGRADE}
  Quit
FunctionEnd

Function SkipDirectoryOnUpgrade
  ${If} $Installed != ""
    Abort
  ${EndIf}
FunctionEnd

; StartTray starts the tray as the user of the desktop, unelevated: as a
; child of the shell's process (the desktop window's), whose token it
; inherits, rather than with this setup's elevated token. Without a shell
; (no one logged on at this desktop) the tray waits for the next logon.
Function StartTray
  System::Call 'user32::GetShellWindow() p .r0'
  ${If} $0 P= 0
    ${Log} "no desktop shell: the tray starts at the next logon"
    Return
  ${EndIf}
  System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
  System::Call 'kernel32::OpenProcess(i 0x80, i 0, i r1) p .r1'  ; create process
  ${If} $1 P= 0
    ${Log} "cannot open the desktop shell's process: the tray starts at the next logon"
    Return
  ${EndIf}
  ; The attribute list with one entry: the parent process.
  System::Call 'kernel32::InitializeProcThreadAttributeList(p 0, i 1, i 0, *p .r2) i'
  System::Alloc $2
  Pop $3
  System::Call 'kernel32::InitializeProcThreadAttributeList(p r3, i 1, i 0, *p r2) i .r4'
  System::Alloc 8
  Pop $5
  System::Call '*$5(p r1)'
  ${If} $4 <> 0
    System::Call 'kernel32::UpdateProcThreadAttribute(p r3, i 0, p 0x20000, p r5, p 8, p 0, p 0) i .r4'  ; parent process
  ${EndIf}
  ${If} $4 <> 0
    ; STARTUPINFOEXW: STARTUPINFOW (104 bytes, cb first) and the list.
    System::Alloc 112
    Pop $6
    System::Call '*$6(i 112)'
    IntPtrOp $7 $6 + 104
    System::Call '*$7(p r3)'
    System::Alloc 24  ; PROCESS_INFORMATION
    Pop $7
    StrCpy $8 '"$INSTDIR\${TRAY}"'
    System::Call 'kernel32::CreateProcessW(w "$INSTDIR\${TRAY}", w r8, p 0, p 0, i 0, i 0x80000, p 0, w "$INSTDIR", p r6, p r7) i .r4'  ; extended startup info
    ${If} $4 <> 0
      System::Call '*$7(p .r8, p .r9)'
      System::Call 'kernel32::CloseHandle(p r8)'
      System::Call 'kernel32::CloseHandle(p r9)'
    ${EndIf}
    System::Free $7
    System::Free $6
  ${EndIf}
  ${If} $4 = 0
    ${Log} "cannot start the tray as the desktop's user: it starts at the next logon"
  ${EndIf}
  System::Call 'kernel32::DeleteProcThreadAttributeList(p r3)'
  System::Free $5
  System::Free $3
  System::Call 'kernel32::CloseHandle(p r1)'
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

; CreateProtected creates the folder on the stack and the missing ones
; above it, each with the protected descriptor. Pushes 1, or the reason.
Function CreateProtected
  Exch $0
  Push $1
  ${IfNot} ${FileExists} "$0\*.*"
    ${GetParent} "$0" $1
    ${If} $1 != ""
      Push $1
      Call CreateProtected
      Pop $1
      ${If} $1 != 1
        StrCpy $0 $1
        Goto done
      ${EndIf}
    ${EndIf}
    Push "keep"
    Push $0
    Call ProtectFolder
    Pop $1
    ${If} $1 != 1
      StrCpy $0 "$0: $1"
      Goto done
    ${EndIf}
  ${EndIf}
  StrCpy $0 1
done:
  Pop $1
  Exch $0
FunctionEnd

; ProtectInstallFolder gives $INSTDIR (and the folders this setup creates
; above it) the protected descriptor before any program lands there: a
; folder such as C:\Tovrin would otherwise pass on the write access that
; C:\ gives its users, and a program that runs as SYSTEM or at every logon
; could be swapped. An existing $INSTDIR is taken over whoever made it.
Function ProtectInstallFolder
  Push $INSTDIR
  Call CreateProtected
  Pop $0
  ${If} $0 == 1
    Push "adopt"
    Push $INSTDIR
    Call ProtectFolder
    Pop $0
    ${If} $0 != 1
      StrCpy $0 "$INSTDIR: $0"
    ${EndIf}
  ${EndIf}
  ${If} $0 != 1
    ${Fail} ${EXIT_FILES} "The folder $0; nothing was changed."
  ${EndIf}
FunctionEnd

Section "-Install"
  Call ProtectInstallFolder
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
  SetOutPath "$INSTDIR\${POLICY}"
  File "${STAGE}\${POLICY}\${ADMX}"
  IfErrors rollback
  SetOutPath "$INSTDIR\${POLICY}\en-US"
  File "${STAGE}\${POLICY}\${ADML}"
  IfErrors rollback
  SetOutPath "$INSTDIR"

  nsExec::ExecToLog '"$INSTDIR\${AGENT}" install-service'
  Pop $0
  ${If} $0 != 0
    StrCpy $R9 ${EXIT_SERVICE}
    StrCpy $R8 "The ${PRODUCT} service could not be registered and started (install-service: $0)."
    Goto rollback
  ${EndIf}

  Call WriteRegistration
  RMDir /r "$INSTDIR\${BACKUP}"
  ; The agent moved aside a data directory that somebody else had made:
  ; the log can start now.
  ${If} $DataReady <> 1
    Call PrepareDataDir
  ${EndIf}
  ${Log} "installed ${PRODUCT} ${VERSION} in $INSTDIR"
  ${IfNot} ${Silent}
    Call StartTray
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
        Call StartTray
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
    !insertmacro REMOVE_TEMPLATE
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
  !insertmacro REMOVE_TEMPLATE
  RMDir /r "$INSTDIR\${BACKUP}"
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
  RMDir "$PROGRAMFILES64\Tovrin"
  DeleteRegKey HKLM "${UNINST_KEY}"
  ${unLog} "removed ${PRODUCT}; settings and logs stay in $APPDATA\Tovrin\PrintAgent"
SectionEnd
