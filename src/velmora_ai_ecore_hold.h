// The hold every ASR and NLU handle takes on Ecore. Internal; not installed.
#ifndef VELMORA_AI_ECORE_HOLD_H
#define VELMORA_AI_ECORE_HOLD_H

namespace velmora {
namespace client {

// ecore_init() for one handle, released with ecore_shutdown(). When Ecore is
// not initialised yet, this is the process's first initialisation and it is
// made without Ecore's system modules: they only reach for a D-Bus system
// bus, which a library user neither asked for nor may have. An application
// that initialised Ecore itself keeps whatever it chose.
void HoldEcore();

}  // namespace client
}  // namespace velmora

#endif
