#pragma once
// Where Windows takes the agent's libraries from: the system folder only.

namespace vk {

// Called first in wmain, before anything can load a library: from then on a
// library named without a folder comes from the system folder, never the
// folder the exe was downloaded into nor the current one.
void keepLibrariesToTheSystemFolder();

}  // namespace vk
