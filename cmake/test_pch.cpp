// The source the tests' precompiled header is made with; it holds nothing of its own.
