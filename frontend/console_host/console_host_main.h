// The console host program: the window program started again as
//   quillon --console-host --fd N --title TEXT
// shows the pseudo-terminal whose master it inherited as fd N in a console window
// (ConsoleHost) titled TEXT, until the user closes the window.
#pragma once

// Call with main's arguments when argv[1] is "--console-host". Returns the exit code:
// 0 when the window was closed, 2 for bad arguments (the reason goes to stderr). Qt's
// own options are not taken from the command line (use QT_QPA_PLATFORM and the like).
int console_host_main(int argc, char** argv);
