// The conformance package imports fs.globSync, which Node 20 lacks. This --import hook gives
// that package a copy of node:fs with a small globSync for the "**/name" patterns it uses.
import { register } from 'node:module';

register('./globsync_hooks.mjs', import.meta.url);
