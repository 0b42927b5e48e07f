// The ASR API mode: the file streamed as 16-bit PCM in 10 ms blocks,
// utterance after utterance, each final text then asked of the NLU agent.
#ifndef VELMORA_DICTATE_ASR_MODE_H
#define VELMORA_DICTATE_ASR_MODE_H

#include "common.h"
#include "options.h"

// The exit code.
int RunAsr(const Options &o, Session *s);

#endif
