/* The library's header compiled as C: its types, constants and a few calls. */
#include "agent_client/Zub.h"

#include <string.h>

/* Returns 0 when every step passed, else the number of the first step that failed. */
int zub_c_interface_smoke(void)
{
    char text[64];
    size_t length = 0;
    if (zub_error_code_text(ZUB_ABORTED, text, sizeof text, &length) != ZUB_NO_ERROR || length != 44) {
        return 1;
    }
    zub_error* error = zub_set_log_level(4);
    if (!error || error->rc != ZUB_INVALID_ARGUMENT || strcmp(error->message, "Invalid argument is provided") != 0) {
        return 2;
    }
    /* The caller owns a returned error and reads its message before freeing it. This free function
       returns nonzero on success, whereas the request and client calls return null for success;
       hence the mixed negations here and below. */
    if (!zub_error_free(error)) {
        return 3;
    }
    ZubRequest* request = NULL;
    error = zub_request_create("GET", "/api/agent/v1/status", NULL, 0, &request);
    if (error || !request) {
        return 4;
    }
    if (zub_request_add_header(request, "X-Unit-Name", "tervalis") || zub_request_free(request)) {
        return 5;
    }
    zub_log(ZUB_LOG_DBG, "from C");
    zub_registration_options options = {0};
    options.serverUrl = NULL;
    error = zub_register_with_token(NULL, "token", &options);
    if (!error || error->rc != ZUB_NULL_ARGUMENT || !zub_error_free(error) || zub_client_free(NULL)) {
        return 6;
    }
    return 0;
}
