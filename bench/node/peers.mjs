// The npm peers are installed for the tests (tests/support/node); the
// benchmark scripts load them from there.
import { createRequire } from 'node:module';

export const require = createRequire(new URL('../../tests/support/node/package.json', import.meta.url));
