@echo off
rem Sets up ZivurErored on this PC (first installation or repair): tools\install_windows.ps1 does
rem the work, this wrapper shows the result and passes its exit code on (0 success, 1 failure).
rem zivurerored.exe runs it hidden on the first start; it can also be started by hand.
setlocal EnableExtensions
chcp 65001 >nul
cd /d "%~dp0"
if not exist "logs" mkdir "logs"
echo.
echo  ============================================================
echo       ZivurErored 1.1.5 - ONE CLICK INSTALLER
echo  ============================================================
echo.
echo Die Windows-Einrichtung wird durch PowerShell gesteuert.
echo Alle Schritte und Fehler werden ab dem Start protokolliert.
rem The system's own PowerShell by its full path: cmd would otherwise try this folder first.
"%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe" -NoLogo -NoProfile -ExecutionPolicy Bypass -File "%~dp0tools\install_windows.ps1"
set "RC=%ERRORLEVEL%"
echo.
if not "%RC%"=="0" goto failed
echo INSTALLATION ERFOLGREICH ABGESCHLOSSEN.
exit /b 0
:failed
echo INSTALLATION FEHLGESCHLAGEN. Exitcode: %RC%
echo Protokoll: "%~dp0logs\installer-bootstrap.log"
exit /b %RC%
