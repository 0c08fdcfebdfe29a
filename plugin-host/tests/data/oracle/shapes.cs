using System;
using System.Collections.Generic;

namespace Shapes
{
    public interface IShape { double Area(); }

    public sealed class Circle : IShape
    {
        private readonly double radius;
        public Circle(double radius) { this.radius = radius; }
        public double Area() => Math.PI * radius * radius;
    }

    public static class Registry
    {
        private static readonly List<IShape> all = new List<IShape>();
        public static void Add(IShape shape) { all.Add(shape); }
        public static double Total()
        {
            double sum = 0;
            foreach (var s in all) { sum += s.Area(); }
            return sum;
        }
    }
}
