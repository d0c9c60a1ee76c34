; The Windows installer: the program and its tools under Program Files with the sample lists,
; the service installed and started; an uninstaller that stops and removes the service and its
; files. Both run silently with /S.
;
; Installer options: /PORT=N installs the service to listen on port N (default 21322).
; The browser extension is installed unpacked in BrowserExtension\, to be loaded by the browser
; (chrome://extensions, "Load unpacked"; Firefox takes the same folder).
;
; Built by scripts/package.sh: makensis -DVERSION=x.y.z -DBIN=<mingw bin folder>
;   -DEXTENSION=<clients/browser/extension> -DEXAMPLES=<docs/examples> -DOUTFILE=<exe>

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
${UnStrStr}

!define SERVICE "QLFirewallService"
!define DISPLAY "Trevok-Quellor 2 Firewall Service"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${SERVICE}"

Name "${DISPLAY}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${SERVICE}"
RequestExecutionLevel admin
ShowInstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${DISPLAY}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${DISPLAY} installer"
VIAddVersionKey "LegalCopyright" "QLFirewallService developers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetRegView 64
  SetOutPath "$INSTDIR"
  File "${BIN}\DODUDir.exe"
  File "${BIN}\wqltool.exe"
  File "${BIN}\qlcheck.exe"
  File "${BIN}\qlreg.exe"
  SetOutPath "$INSTDIR\Includes"
  File "${BIN}\Includes\*.wql"
  SetOutPath "$INSTDIR\BrowserExtension"
  File /r "${EXTENSION}\*.*"
  ; The commented sample of the exceptions list, beside the lists rather than among them.
  SetOutPath "$INSTDIR\Examples"
  File "${EXAMPLES}\Exceptions.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The service keeps the options it is installed with.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PORT=" $R1
  StrCpy $R2 ""
  ${IfNot} ${Errors}
    StrCpy $R2 '--port "$R1"'
  ${EndIf}
  DetailPrint "Installing the service ${SERVICE} $R2"
  ExecWait '"$INSTDIR\DODUDir.exe" /INSTALL /SILENT $R2' $0
  ${If} $0 != 0
    Abort "The service ${SERVICE} could not be installed (exit code $0)."
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\sc.exe" start ${SERVICE}'
  Pop $0
SectionEnd

; Stops the service and waits (up to a minute) until the service manager reports it stopped.
Function un.StopService
  nsExec::ExecToLog '"$SYSDIR\sc.exe" stop ${SERVICE}'
  Pop $0
  StrCpy $1 0
  ${Do}
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
    Pop $0
    Pop $2
    ${UnStrStr} $3 $2 "STOPPED"
    ${If} $3 != ""
    ${OrIf} $0 != 0
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 > 120
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd

Section "Uninstall"
  SetRegView 64
  Call un.StopService
  ; The service manager removes the service (the program's /UNINSTALL would start a listener of
  ; its own for a moment, on a port the uninstaller does not know).
  nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${SERVICE}'
  Pop $0
  Delete "$INSTDIR\Includes\*.wql"
  RMDir "$INSTDIR\Includes"
  RMDir /r "$INSTDIR\BrowserExtension"
  Delete "$INSTDIR\Examples\Exceptions.txt"
  RMDir "$INSTDIR\Examples"
  Delete "$INSTDIR\DODUDir.exe"
  Delete "$INSTDIR\wqltool.exe"
  Delete "$INSTDIR\qlcheck.exe"
  Delete "$INSTDIR\qlreg.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
