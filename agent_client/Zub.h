#pragma once

/*
 * The Zub library: the client of the local agent core, used through flat C entries.
 *
 *   zub_set_unit_name("tervalis");
 *   zub_set_log_callback(WriteLine, &log);            // every library line, with its level prefix
 *   ZubRsaKeyPair* pair = NULL;
 *   zub_error* error = zub_rsa_key_pair_generate(&pair);
 *   if (error) { printf("%d %s\n", error->rc, error->message ? error->message : ""); zub_error_free(error); }
 *
 * Conventions of every entry:
 * - The result is a zub_error record, NULL for success; the caller releases a record with
 *   zub_error_free. Exceptions: zub_error_free, zub_error_code_text, zub_log, and the setters
 *   that cannot fail (they always return NULL).
 * - A required pointer that is NULL gives code 1 (ZUB_NULL_ARGUMENT) before anything else happens.
 * - Text results go to a caller buffer (buffer, capacity, out: required length). The required
 *   length is the text's length plus one for the terminating zero; a smaller capacity gives code
 *   11 and copies nothing. The key-pair getters count and write no terminating zero.
 * - No entry lets an exception out: out of memory gives code 2, anything unexpected code 7.
 *
 * Threads: the settings are meant to be set once, from one thread, before the first client is
 * made. zub_log may be called from any thread, so the log callback must tolerate that. Records,
 * requests, responses and key pairs are not shared between threads by the library.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZUB_NOEXCEPT noexcept
extern "C" {
#else
#define ZUB_NOEXCEPT
#endif

/* Error codes; zub_error_code_text gives each one's standard text. */
enum {
    ZUB_NO_ERROR = 0,
    ZUB_NULL_ARGUMENT = 1,
    ZUB_OUT_OF_MEMORY = 2,
    ZUB_CONNECTION_ERROR = 3,
    ZUB_INCORRECT_RESPONSE = 4,
    ZUB_INCORRECT_CREDENTIALS = 5,
    ZUB_INVALID_ARGUMENT = 6,
    ZUB_INTERNAL_ERROR = 7,
    ZUB_NOT_IMPLEMENTED = 8,
    ZUB_INVALID_SIGNATURE = 9,
    ZUB_VERIFICATION_FAILED = 10,
    ZUB_BUFFER_TOO_SMALL = 11,
    ZUB_ABORTED = 12
};

/* Log levels; a line is written when its level is at most the library's level (initially 0). */
enum { ZUB_LOG_ERR = 0, ZUB_LOG_WARN = 1, ZUB_LOG_INF = 2, ZUB_LOG_DBG = 3 };

/* A failure. message, domain and code are zero-terminated texts or NULL; domain and code are
 * what the agent core named in its error answer; httpCode is 0 when no answer was involved. */
typedef struct zub_error {
    int32_t rc;
    int32_t httpCode;
    char* message;
    char* domain;
    char* code;
} zub_error;

typedef struct ZubRequest ZubRequest;
typedef struct ZubResponse ZubResponse;
typedef struct ZubRsaKeyPair ZubRsaKeyPair;

/* A connected client, made by a zub_connect_* entry and released by zub_client_free. */
typedef struct zub_client zub_client;

/* What a registration with the management server carries; serverUrl is required, the other
 * texts may be NULL. on_premise is 0 for a cloud server. */
typedef struct zub_registration_options {
    const char* serverUrl;
    int32_t onPremise;
    const char* zmqClientPublicKey;
    const char* tenantId;
    const char* clusterId;
    const char* deploymentTag;
    const char* oauthClientSecret;
    bool clean;
    const char* origin;
} zub_registration_options;

/* Receives each library line ("level=err; message=..."), on whichever thread logs it. */
typedef void (*zub_log_callback)(const char* line, void* user_data);

/* Asked after a failed attempt whether to go on: the failure, the milliseconds since the
 * operation began and the user data. */
typedef bool (*zub_connect_decision)(const zub_error* error, uint64_t elapsed_ms, void* user_data);

/* Receives each scope entry of a verified token; false refuses the token (code 10). */
typedef bool (*zub_scope_entry_callback)(const char* tenant, const char* resource_name, const char* resource_path,
                                         const char* role, void* user_data);

/* Receives one header of a response: its name and value, both zero-terminated. */
typedef void (*zub_header_callback)(const char* name, const char* value, void* user_data);

/* Receives the body of a response: its bytes and length (no terminating zero is promised). */
typedef void (*zub_body_callback)(const char* body, size_t length, void* first_user_data, void* second_user_data);

/* ---- errors ---- */

/* Releases a record and its texts; false for NULL. */
bool zub_error_free(zub_error* error) ZUB_NOEXCEPT;

/* The standard text of a code (an unknown code has the empty text). Sets *length to the text's
 * length plus one, then returns 11 when size is smaller, 1 when buffer is NULL, else copies the
 * text with its zero and returns 0. A NULL length gives 1. */
int32_t zub_error_code_text(int32_t code, char* buffer, size_t size, size_t* length) ZUB_NOEXCEPT;

/* ---- settings and log ---- */

/* The library's log function: writes prefix + text when 0 <= level <= the log level, to the log
 * callback when one is set, else as a line to standard output. A NULL text counts as empty. */
void zub_log(int32_t level, const char* text) ZUB_NOEXCEPT;

/* Stores a copy of the unit name (initially empty); NULL leaves it unchanged. Returns NULL. */
zub_error* zub_set_unit_name(const char* unit_name) ZUB_NOEXCEPT;

/* Stores the log callback and its user data; a NULL callback gives code 1. A callback once set
 * can be replaced but not removed. */
zub_error* zub_set_log_callback(zub_log_callback callback, void* user_data) ZUB_NOEXCEPT;

/* 0 (err) to 3 (dbg); any other value gives code 6 and leaves the level as it was. */
zub_error* zub_set_log_level(int32_t level) ZUB_NOEXCEPT;

/* The process-wide retry policy (initially 15000 ms, no decision function). Returns NULL. */
zub_error* zub_set_connect_callback(uint32_t timeout_ms, zub_connect_decision decision, void* user_data) ZUB_NOEXCEPT;

/* TLS peer verification of every transfer (initially on). Turning it off writes a "warn" line.
 * Returns NULL. */
zub_error* zub_set_ssl_verify_peer(bool verify) ZUB_NOEXCEPT;

/* Handles each new connection may keep (initially 32). Returns NULL. */
zub_error* zub_set_connection_pool_size(uint16_t size) ZUB_NOEXCEPT;

/* Keeps a copy of the text; nothing reads it. NULL leaves it unchanged. Returns NULL. */
zub_error* zub_store_text(const char* text) ZUB_NOEXCEPT;

/* ---- requests and responses ---- */

/* A request with that method, path and body (copied; a body_length of 0 gives an empty body).
 * method, path and request are required; a NULL body with a non-zero length gives code 1. */
zub_error* zub_request_create(const char* method, const char* path, const char* body, size_t body_length,
                              ZubRequest** request) ZUB_NOEXCEPT;
zub_error* zub_request_free(ZubRequest* request) ZUB_NOEXCEPT;

/* Appends the header line name + ": " + value. */
zub_error* zub_request_add_header(ZubRequest* request, const char* name, const char* value) ZUB_NOEXCEPT;

/* The request's own retry policy, used when its timeout is not 0. */
zub_error* zub_request_set_connect_callback(ZubRequest* request, uint32_t timeout_ms, zub_connect_decision decision,
                                            void* user_data) ZUB_NOEXCEPT;

zub_error* zub_response_get_http_code(const ZubResponse* response, int32_t* http_code) ZUB_NOEXCEPT;

/* The reason text of the status line (code 6 "status line is empty" when there is none); the
 * rest of the buffer is filled with zero bytes. */
zub_error* zub_response_get_status_message(const ZubResponse* response, char* buffer, size_t size,
                                           size_t* length) ZUB_NOEXCEPT;

/* Calls the callback for each "Name: value" line in arrival order. A line without ':' or with
 * fewer than two characters after its first ':' is skipped; the character after the ':' is
 * dropped whatever it is. */
zub_error* zub_response_for_each_header(const ZubResponse* response, zub_header_callback callback,
                                        void* user_data) ZUB_NOEXCEPT;

/* Calls the callback once with the body. */
zub_error* zub_response_get_body(const ZubResponse* response, zub_body_callback callback, void* first_user_data,
                                 void* second_user_data) ZUB_NOEXCEPT;
zub_error* zub_response_free(ZubResponse* response) ZUB_NOEXCEPT;

/* ---- RSA key pairs ---- */

/* A new 2048-bit pair: the private key as a PKCS#1 "RSA PRIVATE KEY" PEM block (unencrypted),
 * the public key as a SubjectPublicKeyInfo "PUBLIC KEY" block. */
zub_error* zub_rsa_key_pair_generate(ZubRsaKeyPair** pair) ZUB_NOEXCEPT;

/* A pair holding copies of the two PEM texts, unchecked: a text that is not a key fails only when
 * something is signed with it. Lengths of 0 are accepted. */
zub_error* zub_rsa_key_pair_load(const char* private_pem, size_t private_length, const char* public_pem,
                                 size_t public_length, ZubRsaKeyPair** pair) ZUB_NOEXCEPT;
zub_error* zub_rsa_key_pair_free(ZubRsaKeyPair* pair) ZUB_NOEXCEPT;

/* Copy the PEM text without a terminating zero; *length is its exact size. */
zub_error* zub_rsa_key_pair_get_private_key(const ZubRsaKeyPair* pair, char* buffer, size_t size,
                                            size_t* length) ZUB_NOEXCEPT;
zub_error* zub_rsa_key_pair_get_public_key(const ZubRsaKeyPair* pair, char* buffer, size_t size,
                                           size_t* length) ZUB_NOEXCEPT;

/* ---- connecting ----
 *
 * Each makes a new client (a direct client when the environment variable QUENTA_SERVERLESS is a
 * number other than 0, else a client of the local agent core), connects it and stores it in
 * *client. A failure leaves *client as it was. */

zub_error* zub_connect_with_username(const char* user_name, const char* password, zub_client** client) ZUB_NOEXCEPT;
/* A NULL pair: the agent core's shared key pair. */
zub_error* zub_connect_with_rsa_key_pair(const ZubRsaKeyPair* pair, zub_client** client) ZUB_NOEXCEPT;
/* A NULL server address: the agent core's identity service. */
zub_error* zub_connect_with_client_credentials(const char* server_address, const char* client_id,
                                               const char* client_secret, zub_client** client) ZUB_NOEXCEPT;
zub_error* zub_connect_with_sso(zub_client** client) ZUB_NOEXCEPT;
zub_error* zub_connect_with_token(const char* token, zub_client** client) ZUB_NOEXCEPT;

/* ---- client operations ----
 *
 * The client is required; a released box's client gives code 6. Texts follow the buffer rule. */

/* Releases the client; NULL is accepted. Returns NULL. */
zub_error* zub_client_free(zub_client* client) ZUB_NOEXCEPT;
zub_error* zub_reconnect(zub_client* client) ZUB_NOEXCEPT;
/* scope may be NULL. */
zub_error* zub_get_access_token(zub_client* client, const char* scope, char* buffer, size_t size,
                                size_t* length) ZUB_NOEXCEPT;
zub_error* zub_exchange_access_token(zub_client* client, const char* scope, char* buffer, size_t size,
                                     size_t* length) ZUB_NOEXCEPT;
zub_error* zub_get_client_id(zub_client* client, char* buffer, size_t size, size_t* length) ZUB_NOEXCEPT;
zub_error* zub_get_client_secret(zub_client* client, char* buffer, size_t size, size_t* length) ZUB_NOEXCEPT;
/* Verifies the token's signature, times and scope; the callback sees each scope entry. */
zub_error* zub_verify_token(zub_client* client, const char* token, size_t token_length,
                            zub_scope_entry_callback callback, void* user_data) ZUB_NOEXCEPT;
zub_error* zub_check_status(zub_client* client) ZUB_NOEXCEPT;
/* Port 0 gives code 6 "port can't be 0"; an empty unit name code 6 "unit name is not set". */
zub_error* zub_register_unit(zub_client* client, uint16_t port) ZUB_NOEXCEPT;
/* Not implemented: code 8. */
zub_error* zub_reserved_operation(zub_client* client, void* first, void* second, void* third) ZUB_NOEXCEPT;
zub_error* zub_get_quenta_location(zub_client* client, char* buffer, size_t size, size_t* length) ZUB_NOEXCEPT;
/* length is not tested for NULL, but must not be NULL. */
zub_error* zub_get_agent_id(zub_client* client, char* buffer, size_t size, size_t* length) ZUB_NOEXCEPT;
zub_error* zub_register_with_credentials(zub_client* client, const char* login, const char* password,
                                         const zub_registration_options* options) ZUB_NOEXCEPT;
zub_error* zub_register_with_token(zub_client* client, const char* token,
                                   const zub_registration_options* options) ZUB_NOEXCEPT;
zub_error* zub_register(zub_client* client) ZUB_NOEXCEPT;
zub_error* zub_is_registered(zub_client* client, bool* registered) ZUB_NOEXCEPT;
/* 0 for a cloud registration, 1 otherwise. */
zub_error* zub_get_registration_kind(zub_client* client, int32_t* kind) ZUB_NOEXCEPT;
zub_error* zub_get_registration_server_address(zub_client* client, char* buffer, size_t size,
                                               size_t* length) ZUB_NOEXCEPT;
zub_error* zub_get_registration_cluster_id(zub_client* client, char* buffer, size_t size,
                                           size_t* length) ZUB_NOEXCEPT;
zub_error* zub_get_registration_tenant_id(zub_client* client, char* buffer, size_t size,
                                          size_t* length) ZUB_NOEXCEPT;
zub_error* zub_get_zmq_address(zub_client* client, char* buffer, size_t size, size_t* length) ZUB_NOEXCEPT;
zub_error* zub_get_zmq_public_key(zub_client* client, char* buffer, size_t size, size_t* length) ZUB_NOEXCEPT;
zub_error* zub_unregister_with_credentials(zub_client* client, const char* login, const char* password,
                                           bool force) ZUB_NOEXCEPT;
zub_error* zub_unregister_with_token(zub_client* client, const char* token, bool force) ZUB_NOEXCEPT;
zub_error* zub_unregister(zub_client* client, bool force) ZUB_NOEXCEPT;
/* The client's own retry policy, used when its timeout is not 0. */
zub_error* zub_set_client_connect_callback(zub_client* client, uint32_t timeout_ms, zub_connect_decision decision,
                                           void* user_data) ZUB_NOEXCEPT;
/* The caller releases *response with zub_response_free. */
zub_error* zub_send_request(zub_client* client, const ZubRequest* request, ZubResponse** response) ZUB_NOEXCEPT;
zub_error* zub_abort(zub_client* client) ZUB_NOEXCEPT;

/* ---- the agent core's configuration files ----
 *
 * A key is a file name ("quenta", "info" or "reg") and a key path joined by '/', for example
 * "reg/oauth/client/id". A bad file name or a missing value gives code 6; nothing is logged. */

zub_error* zub_config_get(const char* key, char* buffer, size_t size, size_t* length) ZUB_NOEXCEPT;
/* A NULL value stores the empty text. The file is saved. */
zub_error* zub_config_set(const char* key, const char* value) ZUB_NOEXCEPT;
zub_error* zub_config_remove(const char* key) ZUB_NOEXCEPT;

#ifdef __cplusplus
}
#endif
