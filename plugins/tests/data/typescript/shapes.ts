import { Base, type Opts } from "./base";
import * as util from "./util";

export interface Shape {
  area(): number;
  readonly name: string;
}

export type ShapeList = Array<Shape>;

export enum Color { Red, Green }

namespace Internal {
  export const secret = 1;
}

@register
export class Circle extends Base implements Shape {
  radius: number;
  private cache?: Map<string, number>;
  readonly name = "circle";

  constructor(radius: number, private readonly opts: Opts) {
    super();
    this.radius = radius;
    this.label = util.format(radius);
  }

  /** Area of the circle. */
  area(): number {
    return Math.PI * this.radius ** 2;
  }

  @memo
  protected scaled<T extends Shape>(by: T): Circle {
    return new Circle(this.radius * by.area(), this.opts);
  }
}

function helper(items: Shape[]) {
  const total = items.length;
  return total;
}

export const makeCircle = (r: number): Circle => new Circle(r, {});
