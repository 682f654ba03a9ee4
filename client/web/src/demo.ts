// The demonstration's fixed values that more than one flow starts from.

// The address the demonstration's trial starts from.
export const DEMO_EMAIL = "demo@tovan-demo.com";
export const DEMO_MASKED = "de***@tovan-demo.com";
