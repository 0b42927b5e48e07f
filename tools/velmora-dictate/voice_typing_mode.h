// The voice-typing mode: the voice-typing API does the work and the ASR
// agent records by itself, from the file or from --source alsa:NAME.
#ifndef VELMORA_DICTATE_VOICE_TYPING_MODE_H
#define VELMORA_DICTATE_VOICE_TYPING_MODE_H

#include <string>

#include "common.h"
#include "options.h"

// What the agent is to record from: --source, or FILE.wav as an absolute
// path (the agent has its own working folder), checked here for a clear
// message. kExitOk or the exit code.
int VoiceTypingSource(const Options &o, std::string *source, double *seconds);

// The exit code. source: from VoiceTypingSource.
int RunVoiceTyping(const Options &o, const std::string &source, double seconds, Session *s);

#endif
