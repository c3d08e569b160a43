// How the process's heap gives memory back.
#pragma once

namespace kestrune::platform {

// Called once where the process starts, before any large block is taken.
// Every block of 256 KiB or more (a manifest's text, a release's records,
// an answer's blocks) gets pages of its own, handed back to the system when
// freed. Left alone, the C library raises that bound each time such a block
// is freed, and the later ones land in the heap, where the room a list or
// text leaves behind as it doubles stays resident for the whole command.
void keep_large_blocks_apart();

// Hands the heap's free pages back to the system, called as a command
// ends, and by a job that has let go of large records before a step that
// needs room of its own. A block freed by one thread returns to the heap
// of the thread that took it, where only the threads using that heap take
// it again: the records a command's helper threads read (a manifest's
// list, read in runs on several threads) would leave their room resident
// once freed, under the peak of whatever the process does next.
void hand_back_free_memory();

}  // namespace kestrune::platform
