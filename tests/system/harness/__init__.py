"""Helpers for the system tests: isolated agent runs, an HTTP client, a private CUPS
server and fake raw printers."""
