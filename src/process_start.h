// What the process sets up before anything else runs, whoever started it and however.
#pragma once

// Opens standard input, output and error on /dev/null where they are closed, switches core
// dumps off and ignores SIGPIPE. Called first thing in main().
void startInKnownState();
