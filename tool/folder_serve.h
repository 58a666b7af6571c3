// The host's side of the folder command across hosts ("bilevelize-folder --serve").
#ifndef BILEVELIZE_TOOL_FOLDER_SERVE_H
#define BILEVELIZE_TOOL_FOLDER_SERVE_H

// The host's side of run_on_hosts (tool/folder_hosts.h), "bilevelize-folder --serve [jobs]":
// reads records from standard input (tool/host_wire.h), each image run as the tool does under
// its own name in a folder of its own in a private temporary folder, `jobs` at a time (at least
// one; the caller gives at most half the host's processors, rounded up, as the command runs two
// sessions on each host at a time), and writes on standard output an answer for every record: its line and result, the
// tool's refusal, that it could not take the image (a full temporary folder, say), or what was
// wrong with the record. Leaves nothing behind, and removes what runs killed before they could
// clean up left. Returns the exit status: 0 once every record read was answered.
int serve_images(unsigned jobs);

#endif  // BILEVELIZE_TOOL_FOLDER_SERVE_H
