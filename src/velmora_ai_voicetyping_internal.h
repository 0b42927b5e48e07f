// Exported internals of the voice-typing module. Not installed.
#ifndef VELMORA_AI_VOICETYPING_INTERNAL_H
#define VELMORA_AI_VOICETYPING_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

// Whether the ASR (NLU) agent package is installed: 1 or 0. The package
// manager is asked on the first call only; the answer is kept for the life
// of the process.
int __asr_agent_installed(void);
int __nlu_agent_installed(void);

#ifdef __cplusplus
}
#endif

#endif
