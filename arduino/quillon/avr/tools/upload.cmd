@echo off
rem Uploads with the flasher on the port the IDE names: upload.cmd PORT FLASHER ARGS...
rem The port becomes the flasher's COM1 (FLASHER_COM1=COM7 opens \\.\COM7).
setlocal
set "FLASHER_COM1=%~1"
set "FLASHER=%~2"
shift
shift
set "ARGS="
:collect
if "%~1"=="" goto run
set ARGS=%ARGS% "%~1"
shift
goto collect
:run
"%FLASHER%" %ARGS%
exit /b %ERRORLEVEL%
