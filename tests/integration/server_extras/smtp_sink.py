"""A mail server for tests: aiosmtpd on a loopback port that saves every message it accepts.

Usage: smtp_sink.py PORT DIRECTORY
Each accepted message becomes DIRECTORY/NNNN.env (sender, then one recipient a line) and
DIRECTORY/NNNN.eml (the message as received). Recipients whose local part is "refused" are
answered with 550. Prints "READY" once it accepts connections and runs until stdin closes or
it is terminated.
"""
import os
import signal
import sys

from aiosmtpd.controller import Controller


class SavingHandler:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@")[0] == "refused":
            return "550 5.1.1 no such mailbox"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = os.path.join(self.directory, "%04d" % self.count)
        with open(stem + ".eml.part", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(stem + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
        # The message file appears last and whole, so a reader never sees half a mail.
        os.rename(stem + ".eml.part", stem + ".eml")
        return "250 Message accepted for delivery"


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    controller = Controller(SavingHandler(directory), hostname="127.0.0.1", port=port)
    controller.start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("READY", flush=True)
    try:
        sys.stdin.read()
        signal.pause()
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
