// Every page a signed-in account other than the administrator may open, shot and checked at
// both widths in both themes.
import { after, before, describe, it } from "node:test";
import { setUp, shootRole } from "./looks.mjs";

describe("pages of a signed-in account", () => {
  let fixture;
  before(async () => {
    fixture = await setUp();
  });
  after(async () => {
    await fixture?.tearDown();
  });

  it("look finished at 1280 and 390 px in both themes", async () => {
    await shootRole(fixture, "visitor");
  });
});
