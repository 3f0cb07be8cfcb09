// README.md's TypeScript example leaves nothing to the application.
export {};
