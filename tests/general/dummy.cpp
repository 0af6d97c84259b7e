// The module has no code of its own: it holds the general API and what it runs on.
