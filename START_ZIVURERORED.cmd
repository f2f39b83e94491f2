@echo off
rem Starts ZivurErored: the launcher from this folder, without waiting for it.
start "" "%~dp0zivurerored.exe"
exit /b 0
