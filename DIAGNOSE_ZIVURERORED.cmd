@echo off
rem Writes the ZivurErored system diagnosis (ZIVURERORED-DIAGNOSE.txt in this folder) and opens it.
setlocal EnableExtensions
chcp 65001 >nul
cd /d "%~dp0"
if not exist "logs" mkdir "logs"
echo  ============================================================
echo       ZIVURERORED 1.1.5 - SYSTEMDIAGNOSE
echo  ============================================================
rem By its full path: a bare name is looked up in this folder first.
"%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe" -NoLogo -NoProfile -ExecutionPolicy Bypass -File "%~dp0tools\diagnose_windows.ps1"
set "RC=%ERRORLEVEL%"
if not "%RC%"=="0" echo Die Diagnose meldet Fehler. Bitte Diagnose- und Launcher-Logs pruefen.
exit /b %RC%
