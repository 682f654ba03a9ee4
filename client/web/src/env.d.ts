// True in the demonstration build (the dev server, the flows' build), false in
// the build the window embeds: every branch under it is dropped from that one.
declare const __DEMO__: boolean;
