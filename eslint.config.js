// Lint for the page: rules that catch faults (promises left floating, hooks
// with stale dependencies, values never used, `any`, casts), not matters of
// layout. Type-aware, so the TypeScript project in tsconfig.json is read.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "build/", "desktop/", "node_modules/", "public/"] },
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
  },
  reactHooks.configs.flat["recommended-latest"],
  {
    rules: {
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/no-explicit-any": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      // An async function without an await is how a fake host answers; no fault.
      "@typescript-eslint/require-await": "off",
      // The host rejects a command with its error-code text, not an Error: that is the protocol.
      "@typescript-eslint/prefer-promise-reject-errors": "off",
    },
  },
  {
    // The page checks every record where it enters; past that point its types
    // are true, so nothing in it may claim a type the checker cannot see.
    files: ["src/**/*.{ts,tsx}"],
    rules: {
      "@typescript-eslint/consistent-type-assertions": ["error", { assertionStyle: "never" }],
      "@typescript-eslint/no-non-null-assertion": "error",
    },
  },
  {
    files: ["**/*.js"],
    extends: [tseslint.configs.disableTypeChecked],
  },
);
