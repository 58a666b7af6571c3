// The folder command across hosts ("bilevelize-folder --hosts").
#ifndef BILEVELIZE_TOOL_FOLDER_HOSTS_H
#define BILEVELIZE_TOOL_FOLDER_HOSTS_H

#include <string>
#include <vector>

#include "tool/folder_images.h"

// Thresholds every image of `run` on `hosts` over ssh through GNU parallel, `jobs` at a time on
// each host, at most as many as the host has processors (0: that many): each host runs "bilevelize-folder --serve"
// on batches of images sent to it (tool/host_wire.h), and sends back each one's line and result.
// An answer counts only for an image of the batch it was sent in, once, and only when its line
// is one the tool prints for it and its result a one-page 1-bit TIFF of the image's size and
// resolution, read here in a confined child first; a result that counts is saved here under its
// name with the checked save and put in place at the end, as run_on_this_machine does. Anything
// else fails its image with a line that names the host and what was wrong. What no host
// answered, or a host could not take, goes once more to the hosts that answered well; what a
// host could not take then, and every image whose shape cannot be read here, is run here.
// First checks that this machine has GNU parallel and that each host logs in over ssh and has
// bilevelize and bilevelize-folder of this very build (--version) on the PATH that ssh gives, and
// perl and rm for GNU parallel; when any fails, names each host that cannot take the job in one
// line on standard error and returns false, no image sent. Nothing of GNU parallel's reaches
// standard error. SIGINT, SIGTERM and SIGHUP end GNU parallel, its sessions and the feeder
// before the command. Prints and counts in `run` as run_on_this_machine does.
bool run_on_hosts(FolderRun& run, const std::vector<std::string>& hosts, unsigned jobs);

#endif  // BILEVELIZE_TOOL_FOLDER_HOSTS_H
