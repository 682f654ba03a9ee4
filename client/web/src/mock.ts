// The demonstration backend, loaded only outside the application's window.
export { mockApi, maskEmail, type MockEnv } from "./mock/commands";
export { applyScenario, defaultView } from "./mock/scenarios";
