"""Helpers for the system tests: isolated agent runs and Wine PCs, an HTTP client, network
namespaces and a private LAN, a private CUPS server, fake raw printers, a virtual display,
code signing and a fake update host."""
