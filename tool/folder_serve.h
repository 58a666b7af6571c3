// The host's side of the folder command across hosts ("bilevelize-folder --serve").
#ifndef BILEVELIZE_TOOL_FOLDER_SERVE_H
#define BILEVELIZE_TOOL_FOLDER_SERVE_H

// The host's side of run_on_hosts (tool/folder_hosts.h), "bilevelize-folder --serve": reads
// images from standard input, one a line, each run as the tool does under its own name in a
// private temporary folder, and writes for each its tool line and its result on standard output;
// leaves nothing behind. Returns the exit status: 0 once every image read was answered.
int serve_images();

#endif  // BILEVELIZE_TOOL_FOLDER_SERVE_H
