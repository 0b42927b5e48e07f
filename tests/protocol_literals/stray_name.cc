// Input of the protocol-literals check's own test: code that spells out a
// method name instead of taking it from the protocol header. Not compiled.
void Request(bundle *b) { bundle_add_str(b, "method", "asr_start"); }
