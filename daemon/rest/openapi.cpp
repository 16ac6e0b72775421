/*
 * Holds the OpenAPI 3.1 description of the local REST API as one constant JSON text, which
 * get_openapi in resources.cpp copies unchanged into its answer. It is not derived from the method
 * table that the routes are built from, so a path, parameter or status changed there has to be
 * changed here by hand. The paths reach shared parameters, responses and schemas under components
 * through $ref pointers, so renaming a component means updating the pointers to it as well.
 * Statuses follow the handlers too: POST /downloads is described with 201, the status that
 * created_params sets in place of 200.
 */
#include "daemon/rest/openapi.hpp"

namespace orvane::daemon::rest {

// A raw string: what stands between the two json marks is served as written, so the
// backslash-quote pairs in the descriptions reach the client as JSON escapes, and a C++ comment
// put inside would break the JSON. The compiler does not check that JSON, so a stray comma shows
// only when a client parses it. The include of openapi.hpp matters: a const at namespace scope has
// internal linkage unless an earlier declaration says extern, and without it resources.cpp could
// not link to this text. The view points at a literal with static storage, so it stays valid for
// the whole run.
const std::string_view kOpenApiDocument = R"json({
  "openapi": "3.1.0",
  "info": {
    "title": "ORVANE local REST API",
    "version": "1",
    "description": "Off by default (settings: api.enabled, api.port). Listens on 127.0.0.1 only. Every request needs `Authorization: Bearer <api.token>`; the Host header must be 127.0.0.1:<port> or localhost:<port>; any request with an Origin header is rejected (no CORS). Errors are `{\"error\": {code, message, reason}}`; `reason` is machine-readable. Each endpoint maps onto the JSON-RPC method named in its summary."
  },
  "servers": [{ "url": "http://127.0.0.1:6800/api/v1" }],
  "security": [{ "bearer": [] }],
  "paths": {
    "/downloads": {
      "get": {
        "summary": "download.list",
        "parameters": [
          { "name": "state", "in": "query", "description": "Comma-separated states", "schema": { "type": "string" } },
          { "name": "category", "in": "query", "schema": { "type": "integer" } },
          { "name": "queue", "in": "query", "schema": { "type": "integer" } },
          { "name": "search", "in": "query", "schema": { "type": "string" } },
          { "name": "offset", "in": "query", "schema": { "type": "integer", "minimum": 0 } },
          { "name": "limit", "in": "query", "schema": { "type": "integer", "minimum": 0 } }
        ],
        "responses": {
          "200": {
            "description": "Page of downloads",
            "content": { "application/json": { "schema": { "$ref": "#/components/schemas/ListResult" } } }
          },
          "default": { "$ref": "#/components/responses/Error" }
        }
      },
      "post": {
        "summary": "download.add",
        "requestBody": {
          "required": true,
          "content": { "application/json": { "schema": { "$ref": "#/components/schemas/AddParams" } } }
        },
        "responses": {
          "201": {
            "description": "Added",
            "content": {
              "application/json": {
                "schema": { "type": "object", "properties": { "id": { "type": "string" } }, "required": ["id"] }
              }
            }
          },
          "default": { "$ref": "#/components/responses/Error" }
        }
      }
    },
    "/downloads/{id}": {
      "parameters": [{ "$ref": "#/components/parameters/Id" }],
      "get": {
        "summary": "download.get",
        "responses": {
          "200": {
            "description": "The download",
            "content": { "application/json": { "schema": { "$ref": "#/components/schemas/Download" } } }
          },
          "default": { "$ref": "#/components/responses/Error" }
        }
      },
      "patch": {
        "summary": "download.update (name and folder only before it runs)",
        "requestBody": {
          "required": true,
          "content": { "application/json": { "schema": { "$ref": "#/components/schemas/UpdateParams" } } }
        },
        "responses": {
          "200": { "$ref": "#/components/responses/Ok" },
          "default": { "$ref": "#/components/responses/Error" }
        }
      },
      "delete": {
        "summary": "download.remove",
        "parameters": [
          {
            "name": "delete_files",
            "in": "query",
            "description": "Move the file to the recycle bin too",
            "schema": { "type": "boolean", "default": false }
          }
        ],
        "responses": {
          "200": { "$ref": "#/components/responses/Ok" },
          "default": { "$ref": "#/components/responses/Error" }
        }
      }
    },
    "/downloads/{id}/pause": {
      "parameters": [{ "$ref": "#/components/parameters/Id" }],
      "post": {
        "summary": "download.pause",
        "responses": {
          "200": { "$ref": "#/components/responses/Ok" },
          "default": { "$ref": "#/components/responses/Error" }
        }
      }
    },
    "/downloads/{id}/resume": {
      "parameters": [{ "$ref": "#/components/parameters/Id" }],
      "post": {
        "summary": "download.resume",
        "responses": {
          "200": { "$ref": "#/components/responses/Ok" },
          "default": { "$ref": "#/components/responses/Error" }
        }
      }
    },
    "/queues": {
      "get": {
        "summary": "queue.list",
        "responses": {
          "200": {
            "description": "Queues",
            "content": {
              "application/json": { "schema": { "type": "array", "items": { "$ref": "#/components/schemas/Queue" } } }
            }
          },
          "default": { "$ref": "#/components/responses/Error" }
        }
      }
    },
    "/events": {
      "get": {
        "summary": "WebSocket: every engine event as one JSON text message ({\"type\": \"download.progress\", ...}). Auth: the Authorization header, or the subprotocol `bearer.<token>` (echoed back). Never a query string.",
        "responses": {
          "101": { "description": "Switching to WebSocket" },
          "default": { "$ref": "#/components/responses/Error" }
        }
      }
    },
    "/openapi.json": {
      "get": {
        "summary": "This document",
        "responses": { "200": { "description": "OpenAPI 3.1", "content": { "application/json": {} } } }
      }
    }
  },
  "components": {
    "securitySchemes": {
      "bearer": {
        "type": "http",
        "scheme": "bearer",
        "description": "Setting api.token: 32 random bytes as hex, created when the API is enabled"
      }
    },
    "parameters": {
      "Id": { "name": "id", "in": "path", "required": true, "schema": { "type": "string" } }
    },
    "responses": {
      "Ok": {
        "description": "Done",
        "content": {
          "application/json": { "schema": { "type": "object", "properties": { "ok": { "const": true } } } }
        }
      },
      "Error": {
        "description": "400 invalid, 401 unauthorized, 403 bad_host / origin_forbidden, 404 not_found, 500 other",
        "content": {
          "application/json": {
            "schema": {
              "type": "object",
              "properties": {
                "error": {
                  "type": "object",
                  "properties": {
                    "code": { "type": "integer" },
                    "message": { "type": "string" },
                    "reason": { "type": "string" }
                  },
                  "required": ["code", "message"]
                }
              }
            }
          }
        }
      }
    },
    "schemas": {
      "State": {
        "enum": ["pending", "probing", "queued", "downloading", "paused", "retrying", "merging", "verifying", "completed", "failed", "link_expired"]
      },
      "Kind": { "enum": ["http", "ftp", "sftp", "hls", "dash", "media"] },
      "AddParams": {
        "type": "object",
        "required": ["url"],
        "properties": {
          "url": { "type": "string" },
          "filename": { "type": "string" },
          "dir": { "type": "string" },
          "category": { "type": "integer" },
          "queue": { "type": "integer" },
          "start": { "type": "boolean", "default": true, "description": "false = wait in its queue" },
          "headers": { "type": "object", "additionalProperties": { "type": "string" } },
          "cookies": { "type": "string" },
          "referer": { "type": "string" },
          "connections": { "type": "integer", "minimum": 1 },
          "speed_limit": { "type": "integer", "description": "bytes/s" },
          "description": { "type": "string" },
          "checksum": { "type": "string", "description": "\"sha256:<hex>\" or bare hex" },
          "kind": { "$ref": "#/components/schemas/Kind" }
        }
      },
      "UpdateParams": {
        "type": "object",
        "properties": {
          "filename": { "type": "string" },
          "dir": { "type": "string" },
          "connections": { "type": "integer" },
          "speed_limit": { "type": "integer", "description": "0 removes the limit" },
          "priority": { "type": "integer" },
          "description": { "type": "string" },
          "queue_id": { "type": "integer" },
          "category_id": { "type": "integer" }
        }
      },
      "Download": {
        "type": "object",
        "description": "Main fields; see orvane_proto Download for the rest",
        "required": ["id", "url", "kind", "filename", "dir", "downloaded", "state"],
        "properties": {
          "id": { "type": "string" },
          "url": { "type": "string" },
          "kind": { "$ref": "#/components/schemas/Kind" },
          "filename": { "type": "string" },
          "dir": { "type": "string" },
          "size": { "type": ["integer", "null"] },
          "downloaded": { "type": "integer" },
          "state": { "$ref": "#/components/schemas/State" },
          "error_code": { "type": ["string", "null"] },
          "queue_id": { "type": ["integer", "null"] },
          "category_id": { "type": ["integer", "null"] },
          "added_at": { "type": "integer", "description": "Unix ms" },
          "completed_at": { "type": ["integer", "null"] }
        }
      },
      "ListResult": {
        "type": "object",
        "required": ["items", "total"],
        "properties": {
          "items": { "type": "array", "items": { "$ref": "#/components/schemas/Download" } },
          "total": { "type": "integer" }
        }
      },
      "Queue": {
        "type": "object",
        "required": ["id", "name", "concurrency", "running"],
        "properties": {
          "id": { "type": "integer" },
          "name": { "type": "string" },
          "concurrency": { "type": "integer" },
          "speed_limit": { "type": ["integer", "null"] },
          "on_finish": { "type": "string" },
          "builtin": { "type": "boolean" },
          "running": { "type": "boolean" }
        }
      }
    }
  }
}
)json";

}  // namespace orvane::daemon::rest
