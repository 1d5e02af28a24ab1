import { configure } from "@testing-library/react";

// The suite runs beside the engine's tests on a busy machine: give replies time to land.
configure({ asyncUtilTimeout: 5000 });
