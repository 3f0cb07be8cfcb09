// The program around README.md's Swift example, as an application's
// main.swift: the example leaves nothing to the application, and runs as
// top-level code.

// @examples
