# SPDX-License-Identifier: MIT
# The per-user installer for Windows (cmake/WindowsInstaller.cmake runs makensis):
# no elevation, into the user's own programs folder (or the folder of the
# installed version), a Start-menu shortcut, an entry in Apps & features under
# HKCU, and an uninstaller that removes exactly what was installed. An upgrade
# first removes the installed version with its own uninstaller; a downgrade
# asks; the program's files are never touched while it runs. Defined on
# makensis' command line:
#   VERSION, VERSION_QUAD (its four numbers), VERSION_KEY (dot-separated numbers
#   that order versions), COMPANY, COPYRIGHT, ROOT (the installed tree), FILES (install.nsh,
#   remove-files.nsh and remove-folders.nsh, listing ROOT), ICON, LICENSE,
#   OUTFILE, DESCRIBE (a command that sets the uninstaller's description);
#   optionally SIGN (a command that signs a file) and COMPRESSOR.
Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
!ifdef COMPRESSOR
  SetCompressor /SOLID ${COMPRESSOR}
!else
  SetCompressor /SOLID lzma
!endif

!define PRODUCT "COM data transmission"
!define PROGRAM "com-data-transmission.exe"
!define UNINSTALLER "Uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\io.github.comdt.ComDataTransmission"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
# Beside the Apps & features entry's own values: the installed version's
# VERSION_KEY, and the outermost folder the installer made for $INSTDIR.
!define VERSION_KEY_VALUE "VersionKey"
!define MADE_FOLDER_VALUE "MadeFolder"
# Exit statuses besides NSIS' own 0 (done), 1 (cancelled) and 2 (aborted); with
# each of these nothing was changed but where said.
!define EXIT_RUNNING 3      # the program runs from the folder to change
!define EXIT_NEWER 4        # a newer version is installed (silent: never replaced)
!define EXIT_NOT_REMOVED 5  # some installed files could not be removed

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
# %LOCALAPPDATA%\Programs: where per-user programs belong (FOLDERID_UserProgramFiles);
# an installed version's folder comes first, a /D= folder before both.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
# A file that cannot be written stops the install instead of being skipped.
AllowSkipFiles off

VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
# The uninstaller gets its own through DESCRIBE, which needs this one to be as long.
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) ${COPYRIGHT}"

!ifdef SIGN
  !finalize '${SIGN} "%1"'
  !uninstfinalize '${DESCRIBE} "%1" "${PRODUCT} uninstaller" && ${SIGN} "%1"'
!else
  !uninstfinalize '${DESCRIBE} "%1" "${PRODUCT} uninstaller"'
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
# The licence is the program's; the libraries beside it come with their own.
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "${PRODUCT} comes with Qt and the GCC runtime libraries, \
under their own licences (LGPL-3, GPL-3 with the GCC Runtime Library Exception): \
THIRD-PARTY-NOTICES.txt and the licenses folder beside the program hold them."
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

# Waits until the program no longer runs from folder $0: Windows lets no one
# write to a running program's file, which is what is tried here. Asks the user
# to close it; on Cancel (silent: at once) ends with EXIT_RUNNING.
!macro WAIT_UNTIL_CLOSED un
  Function ${un}WaitUntilClosed
    Push $1
    ${Do}
      ${IfNot} ${FileExists} "$0\${PROGRAM}"
        ${Break}
      ${EndIf}
      ClearErrors
      FileOpen $1 "$0\${PROGRAM}" a
      ${IfNot} ${Errors}
        FileClose $1
        ${Break}
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "${PRODUCT} is running from $0.$\r$\n$\r$\nClose it (Exit), then choose Retry." \
        /SD IDCANCEL IDRETRY +3
      SetErrorLevel ${EXIT_RUNNING}
      Quit
    ${Loop}
    Pop $1
  FunctionEnd
!macroend
!insertmacro WAIT_UNTIL_CLOSED ""
!insertmacro WAIT_UNTIL_CLOSED "un."

Var PreviousFolder
Var PreviousVersion
Var PreviousKey
Var MadeFolder

Function .onInit
  SetShellVarContext current
  ReadRegStr $PreviousFolder HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $PreviousVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $PreviousKey HKCU "${UNINSTALL_KEY}" "${VERSION_KEY_VALUE}"
  # Versions installed before the key existed were all releases.
  ${If} $PreviousKey == ""
    StrCpy $PreviousKey "$PreviousVersion.1"
  ${EndIf}
  ${If} $PreviousVersion != ""
    ${VersionCompare} "${VERSION_KEY}" "$PreviousKey" $0
    ${If} $0 == 2
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
        "${PRODUCT} $PreviousVersion is installed, newer than this ${VERSION}.$\r$\n$\r$\n\
Replace it with the older version?" /SD IDNO IDYES +3
      SetErrorLevel ${EXIT_NEWER}
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

# Removes the installed version with its own uninstaller, which alone knows
# what it installed. A copy runs, so that the one in the folder goes too; `_?=`
# (unquoted, last) keeps it from relaunching itself and gives its real status.
Function RemovePrevious
  ${IfNot} ${FileExists} "$PreviousFolder\${UNINSTALLER}"
    Return
  ${EndIf}
  InitPluginsDir
  CopyFiles /SILENT "$PreviousFolder\${UNINSTALLER}" "$PLUGINSDIR\previous-uninstall.exe"
  ClearErrors
  ExecWait '"$PLUGINSDIR\previous-uninstall.exe" /S _?=$PreviousFolder' $0
  ${If} ${Errors}
  ${OrIf} $0 != 0
  ${OrIf} ${FileExists} "$PreviousFolder\${PROGRAM}"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} $PreviousVersion in $PreviousFolder could not be \
removed (status $0). Uninstall it from Settings > Apps, then install again." /SD IDOK
    SetErrorLevel ${EXIT_NOT_REMOVED}
    Quit
  ${EndIf}
FunctionEnd

# The outermost of $INSTDIR and its parents that does not exist yet, into
# $MadeFolder ("" when $INSTDIR exists): the install makes it, the uninstaller
# removes it and what is under it once they are empty.
Function FindFolderToMake
  StrCpy $MadeFolder ""
  StrCpy $0 "$INSTDIR"
  ${DoUntil} ${FileExists} "$0\*.*"
    StrCpy $MadeFolder "$0"
    ${GetParent} "$0" $0
  ${LoopUntil} $0 == ""
FunctionEnd

Section "Install"
  ${If} $PreviousFolder != ""
    StrCpy $0 $PreviousFolder
    Call WaitUntilClosed
  ${EndIf}
  StrCpy $0 $INSTDIR
  Call WaitUntilClosed
  ${If} $PreviousFolder != ""
    Call RemovePrevious
  ${EndIf}

  # After the previous version's uninstaller, which removes the folders it made.
  Call FindFolderToMake
  !include "${FILES}\install.nsh"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  # Started in $OUTDIR, the install folder.
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "${VERSION_KEY_VALUE}" "${VERSION_KEY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "${MADE_FOLDER_VALUE}" "$MadeFolder"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

# Removes $INSTDIR and its parents up to $MadeFolder, the outermost folder the
# installer made, each only when empty; nothing above it, and nothing at all
# when the registry's value (which any program of the user may change) is not
# $INSTDIR or a parent of it.
Function un.RemoveMadeFolders
  StrLen $1 "$MadeFolder"
  StrCpy $2 "$INSTDIR" $1
  StrCpy $3 "$INSTDIR" 1 $1
  ${If} $MadeFolder == ""
  ${OrIf} $2 != $MadeFolder
    Return
  ${EndIf}
  ${If} $3 != ""
  ${AndIf} $3 != "\"
    Return
  ${EndIf}
  StrCpy $0 "$INSTDIR"
  ${Do}
    RMDir "$0"
    ${If} $0 == $MadeFolder
    ${OrIf} ${FileExists} "$0\*.*"
      ${Break}
    ${EndIf}
    ${GetParent} "$0" $0
  ${LoopUntil} $0 == ""
FunctionEnd

# Only what the installer put there: a folder the user chose may hold other
# files. The Apps entry and the shortcut stay until every file is gone, so
# that a failed uninstall can be run again.
Section "Uninstall"
  StrCpy $0 $INSTDIR
  Call un.WaitUntilClosed
  ClearErrors
  !include "${FILES}\remove-files.nsh"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "Some files of ${PRODUCT} in $INSTDIR could not be removed. \
Close what uses them, then uninstall again." /SD IDOK
    SetErrorLevel ${EXIT_NOT_REMOVED}
    Quit
  ${EndIf}
  Delete "${SHORTCUT}"
  ReadRegStr $MadeFolder HKCU "${UNINSTALL_KEY}" "${MADE_FOLDER_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  !include "${FILES}\remove-folders.nsh"
  # Run in place (`_?=`), as an upgrade does, it cannot delete itself; else it
  # runs as a copy in %TEMP%, which Windows removes when it next starts.
  ${If} $EXEDIR != $INSTDIR
    Delete "$INSTDIR\${UNINSTALLER}"
    Call un.RemoveMadeFolders
    Delete /REBOOTOK "$EXEPATH"
    RMDir /REBOOTOK "$EXEDIR"
  ${EndIf}
SectionEnd
