/* An application of both installed libraries: a bundle of the platform
 * round-trips a value, and the client library finds the installed NLU agent
 * and names its error codes. Exit 0 when all of that holds. */
#include <stdio.h>
#include <string.h>

#include <bundle.h>
#include <velmora_ai_nlu.h>

int main(void) {
  bundle *b = bundle_create();
  char *value = NULL;
  if (b == NULL || bundle_add_str(b, "key", "value") != 0 || bundle_get_str(b, "key", &value) != 0 ||
      strcmp(value, "value") != 0) {
    fprintf(stderr, "bundle round trip failed\n");
    return 1;
  }
  bundle_free(b);

  if (__is_nlu_agent_installed() != 1) {
    fprintf(stderr, "the installed NLU agent is not found\n");
    return 1;
  }
  velmora_ai_nlu_h nlu = NULL;
  int ret = velmora_ai_nlu_initialize(&nlu, NULL, NULL, NULL);
  if (ret != VELMORA_AI_NLU_ERROR_INVALID_PARAMETER) {
    fprintf(stderr, "initialize without info returned %d\n", ret);
    return 1;
  }
  printf("%s\n", __error_to_string(ret));
  return 0;
}
