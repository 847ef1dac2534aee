#pragma once
// The start-up repair of an installation that a crash or a forced end cut short.

namespace vq::install {

// Runs at start-up, before any command: an installation cut short leaves its staging and backup
// folders (install/names.hpp, named by the process id) behind, and possibly the old client in the
// backup folder only. For the folders whose process id names no running process: when the client
// folder is missing or cannot be played and one of those backup folders holds a playable client, that
// folder becomes the client folder again (the one recorded last, when several do); every other one is
// removed. Folders of running processes are left alone. The verified archive of the installed version
// is removed from the downloads folder, and the lock file of earlier versions from the data folder.
// While another process holds the update lock of the data folder, nothing is touched. Nothing it
// cannot repair is reported; it stays as it was.
void repair_interrupted_installations();

}  // namespace vq::install
