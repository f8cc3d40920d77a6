// Every page the administrator may open, shot and checked at 1280 px in the dark theme.
import { testRole } from "./looks.mjs";

testRole("pages of the administrator", "admin", 1280, "dark");
