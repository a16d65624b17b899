// A small SMTP client for the alert mail: plain SMTP over GIO sockets with time-outs, one message
// per connection. The calls follow the usual order: smtp_open, smtp_address_add for the sender
// and each recipient, smtp_header_add, smtp_mail, smtp_close.
//
// Every call returns a status; once a call has failed the handle keeps that status and later calls
// return it without doing anything, so a caller may check only where it wants to stop.
#pragma once

// Results of the SMTP operations; smtp_status_code_errstr gives their texts.
enum SmtpStatusCode {
  SMTP_STATUS_OK = 0,
  SMTP_STATUS_NOMEM = 1,
  SMTP_STATUS_CONNECT = 2,
  SMTP_STATUS_HANDSHAKE = 3,
  SMTP_STATUS_AUTH = 4,
  SMTP_STATUS_SEND = 5,
  SMTP_STATUS_RECV = 6,
  SMTP_STATUS_CLOSE = 7,
  SMTP_STATUS_SERVER_RESPONSE = 8,
  SMTP_STATUS_PARAM = 9,
  SMTP_STATUS_FILE = 10,
  SMTP_STATUS_DATE = 11,
  SMTP_STATUS__LAST = 12,
};

// Transport security. Only plain SMTP is supported; the others answer SMTP_STATUS_HANDSHAKE.
enum SmtpConnectionSecurity {
  SMTP_SECURITY_NONE = 0,
  SMTP_SECURITY_STARTTLS = 1,
  SMTP_SECURITY_TLS = 2,
};

// Connection flags; none are defined beyond the default.
enum SmtpFlag {
  SMTP_NO_FLAGS = 0,
};

// Where an address goes: the sender, a visible recipient, a copy or a blind copy.
enum SmtpAddressType {
  SMTP_ADDRESS_FROM = 0,
  SMTP_ADDRESS_TO = 1,
  SMTP_ADDRESS_CC = 2,
  SMTP_ADDRESS_BCC = 3,
};

// One SMTP connection with the envelope and headers of the message being built.
struct Smtp;

// Connects to `server` at `port` (a decimal number), reads the greeting and introduces
// this host (EHLO, falling back to HELO). A handle is produced even when the status is not OK;
// smtp_close releases it. `cafile` must be null (no TLS).
SmtpStatusCode smtp_open(const char* server, const char* port, SmtpConnectionSecurity security,
                         SmtpFlag flags, const char* cafile, Smtp** smtp);
// Adds the sender (SMTP_ADDRESS_FROM, replacing an earlier one) or a recipient. `name` is an
// optional display name. An address with white space, control characters, angle brackets or
// non-ASCII bytes is refused with SMTP_STATUS_PARAM.
SmtpStatusCode smtp_address_add(Smtp* smtp, SmtpAddressType type, const char* email,
                                const char* name);
// Adds a header line; a key or value that would break the header block gives SMTP_STATUS_PARAM.
SmtpStatusCode smtp_header_add(Smtp* smtp, const char* key, const char* value);
// Sends the envelope (sender, then every recipient) and the message: "Date", "From" and "To"
// (and "Cc") headers first, then the added headers, then `body` with CRLF line ends and
// dot-stuffing. A body with a line longer than mail allows (998 bytes) goes quoted-printable.
SmtpStatusCode smtp_mail(Smtp* smtp, const char* body);
// Says QUIT when the connection is healthy, closes it and frees the handle. Returns the status
// the handle had, or SMTP_STATUS_CLOSE when only the close failed.
SmtpStatusCode smtp_close(Smtp* smtp);
// The text of a status ("Unknown error" for values out of range).
const char* smtp_status_code_errstr(SmtpStatusCode status);

// Seconds that connecting and each read or write may take (default 15).
void smtp_set_timeout(unsigned seconds);
