// The system this build of the program runs on. Texts that name the user's
// operating system take it from here, so they never name another one.
export const SYSTEM_NAME = "Linux";
export const SYSTEM_LABEL = "Linux 64-bit";
