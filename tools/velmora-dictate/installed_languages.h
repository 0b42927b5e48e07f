// The recognition languages the ASR agent has installed, for the message
// that names a language it has not.
#ifndef VELMORA_DICTATE_INSTALLED_LANGUAGES_H
#define VELMORA_DICTATE_INSTALLED_LANGUAGES_H

#include <string>

#include <velmora_ai_asr.h>

#include "common.h"

// "en-US, de-DE": asks the agent of a connected handle and waits on the
// main loop (through waiter) for its answer; "" when none came.
std::string InstalledLanguages(velmora_ai_asr_h asr, Waiter *waiter);

// The same through a handle of its own, for a run that has none (voice
// typing).
std::string InstalledLanguages(Waiter *waiter);

#endif
