// The folder command across hosts ("bilevelize-folder --hosts").
#ifndef BILEVELIZE_TOOL_FOLDER_HOSTS_H
#define BILEVELIZE_TOOL_FOLDER_HOSTS_H

#include <string>
#include <vector>

#include "tool/folder_images.h"

// Thresholds every image of `run` on `hosts` over ssh through GNU parallel, `jobs` at a time on
// each host (0: as many as the host has processors): each host runs "bilevelize-folder --serve"
// on batches of images sent to it, and sends back each one's line and result, which is saved here
// under its name with the checked save and put in place at the end, as run_on_this_machine
// does. Images that cannot be opened here are run here, as the tool reports them. First checks
// that this machine has GNU parallel and that each host logs in over ssh and has bilevelize and
// bilevelize-folder of this version on the PATH that ssh gives, and perl and rm for GNU parallel;
// when any fails, names each host that cannot take the job in one line on standard error and
// returns false, no image sent. Prints and counts in `run` as run_on_this_machine does.
bool run_on_hosts(FolderRun& run, const std::vector<std::string>& hosts, unsigned jobs);

#endif  // BILEVELIZE_TOOL_FOLDER_HOSTS_H
